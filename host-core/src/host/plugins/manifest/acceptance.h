// Loading and accepting the manifest of a plug-in package folder: the one place where a package
// is judged before it is installed, registered for development, registered as built in, or
// looked up again once installed.
//
// Steps, the first failure ending it (nothing is created, changed or kept):
//   1. `manifest.json` exists in the root (any kind of object, links followed), else
//      "PLUGIN_INVALID: manifest.json missing";
//   2. it reads as UTF-8 text, else "read manifest <path>" (no code word) with the system's or
//      the decoder's error as its cause;
//   3. the text reads as a manifest (plugins/manifest/manifest.h), else
//      "PLUGIN_INVALID: <reader message>";
//   4. `id` and `main` are non-blank, else "PLUGIN_INVALID: id/main required";
//      and `id` does not sanitize to "." or "..", else "PLUGIN_INVALID: invalid plugin id":
//      the registry names folders after the sanitized id, and such a folder would be the
//      plug-ins folder itself or its parent;
//   5. `name` and `version` are non-blank, else "PLUGIN_INVALID: name/version required";
//   6. `main` joined to the root with safe_join (its error returned unchanged, so an entry
//      script outside the package is refused) exists, else
//      "PLUGIN_LOAD_FAILED: main entry missing";
//   7. when `ui` has a `panel`: the same join, else "PLUGIN_INVALID: ui.panel missing";
//   8. the contribution check (plugins/manifest/validation.h) passes; its error unchanged;
//   9. the renderer check (plugins/manifest/renderer.h) passes; its error unchanged.
// Blank means empty after trimming Unicode white space; texts are never changed.
//
// Reads the file system only; safe from any thread.
#pragma once

#include <filesystem>

#include "error.h"
#include "plugins/manifest/manifest.h"

namespace plugins::manifest {

// The accepted manifest of the package whose root folder is `package_root`, whole.
Result<PluginManifest> accept_manifest(const std::filesystem::path& package_root);

}  // namespace plugins::manifest
