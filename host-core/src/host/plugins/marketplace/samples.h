// The files of the two sample plug-ins of the built-in catalogue, in package order:
// manifest.json, main.js, renderer/index.html.
//
// The manifests are two-space indented JSON with their keys in a fixed order; the script and
// the panel page talk to the desktop application only through its plug-in API (`tarn`) and
// panel bridge (`window.pluginBridge`). The bytes are constant: the catalogue's digests depend
// on them, so any change here is a new sample version.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plugins::marketplace::samples {

using Files = std::vector<std::pair<std::string, std::string>>;

Files hello_files();            // demo.hello 0.2.0
Files workspace_notes_files();  // demo.workspace-notes 0.1.0

// The permissions of each sample, in manifest order.
std::vector<std::string> hello_permissions();
std::vector<std::string> workspace_notes_permissions();

}  // namespace plugins::marketplace::samples
