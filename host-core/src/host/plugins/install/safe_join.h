// Joining a package-relative name to a plug-in package folder without letting it leave that
// folder.
//
// Names come from outside: archive entry names and the paths a manifest gives for its entry
// script, panel, renderer and contribution files. Before any of them reaches the file system it
// is joined here, on the text alone:
//
//   * every '\' becomes '/';
//   * a name that then begins with '/' or holds ':' anywhere fails with
//     "PLUGIN_INVALID: absolute paths are not allowed";
//   * empty parts (from repeated '/') and "." parts are skipped;
//   * a ".." part fails with "PLUGIN_INVALID: path traversal is not allowed";
//   * a part holding a NUL byte fails with "PLUGIN_INVALID: unsupported path component" (the
//     system would see the name end at the NUL, so the file looked at would not be the file
//     named);
//   * every other part is appended as a plain name;
//   * a result that does not begin with the root, compared part by part, fails with
//     "PLUGIN_INVALID: path escaped package root".
//
// An empty name (or one made only of "." and "/") gives the root itself. Nothing is read from
// the file system and no symbolic link is resolved: a caller that confines a path to the
// package through links resolves it itself afterwards.
//
// Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace plugins::install {

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view name);

// True when `path` begins with every part of `root`, in order ("." parts and the empty part of
// a trailing '/' ignored). Text only: callers that confine through links pass resolved paths.
bool begins_with_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace plugins::install
