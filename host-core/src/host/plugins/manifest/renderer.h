// The renderer check: whether a manifest's renderer module and its two allow-lists are
// acceptable for the package folder they came with.
//
// A renderer is a script module inside the package that the desktop loads into its interface;
// `rendererActions` (at most 16) and `rendererCallMethods` (at most 32) bound what it may do.
// With none of the three keys given there is nothing to check. Otherwise, in order, the first
// failure being the result (every text begins "PLUGIN_INVALID: "):
//   1. `permissions` holds "renderer.extension" exactly ("renderer modules require the
//      renderer.extension permission");
//   2-3. every `rendererActions` entry is non-blank ("manifest.rendererActions entries must be
//      non-empty strings"), then the list has at most 16 ("manifest.rendererActions allows at
//      most 16 entries");
//   4-5. the same for `rendererCallMethods`, at most 32;
//   6. `renderer` is given ("renderer whitelists require manifest.renderer");
//   7. it is non-blank ("manifest.renderer must be a non-empty string");
//   8. it ends in ".js" or ".mjs", exactly ("manifest.renderer must be a .js or .mjs module");
//   9. safe_join of the root and `renderer` succeeds (its error is returned unchanged);
//   10. the root resolves to a canonical path, links followed ("plugin package root cannot be
//       resolved");
//   11. the joined path resolves likewise ("renderer entry missing: <renderer>");
//   12. the resolved entry lies inside the resolved root, part by part ("renderer entry
//       <renderer> resolves outside the plugin package"), so a link cannot lead out of it;
//   13. the resolved entry is a regular file ("renderer entry missing: <renderer>").
// Entries and `renderer` are looked at exactly as written (never trimmed); the system error
// behind a failed resolution is not part of the message.
//
// Reads path metadata only and changes nothing; safe from any thread.
#pragma once

#include <filesystem>

#include "error.h"
#include "plugins/manifest/manifest.h"

namespace plugins::renderer {

Status validate_renderer(const std::filesystem::path& package_root,
                         const manifest::PluginManifest& manifest);

}  // namespace plugins::renderer
