// The folder side of a plug-in package: finding the folder that holds `manifest.json`, and
// copying a plug-in folder with the package limits and filters.
//
// The copy walks the source without following symbolic links (types come from lstat):
//   * an entry named `node_modules` or `.git` (compared after invalid UTF-8 is replaced) is
//     skipped, whatever its type, a link of that name included;
//   * a folder is created in the destination (mode 0700) and walked into;
//   * a regular file counts one against 2,000 files ("PLUGIN_INVALID: too many files in
//     package" on the 2,001st) and its size against 52,428,800 bytes ("PLUGIN_INVALID:
//     package exceeds 50MB limit"), then is copied with its permission bits;
//   * a symbolic link fails with "PLUGIN_INVALID: symlinks are not allowed";
//   * anything else (socket, pipe, device) is skipped.
// One file counter and one byte counter cover the whole walk. A listing or lstat failure ends
// the copy with "list <path>: ..." / "stat <path>: ..."; a copy failure with "copy <path>: ...".
// Nothing already written is removed on failure: the caller owns the destination.
//
// Safe from any thread for distinct destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "error.h"

namespace plugins::install {

// `folder` itself when it holds `manifest.json`; otherwise the first entry in listing order that
// is a folder (a link to one does not count) holding `manifest.json`. Only that one level is
// searched. None found: "PLUGIN_INVALID: manifest.json missing in package"; a listing or type
// error is returned.
Result<std::filesystem::path> find_plugin_root(const std::filesystem::path& folder);

// The counters one copy shares across its whole walk.
struct CopyCounters {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Creates `destination` (and missing parents, mode 0700), then copies `source` into it.
Status copy_dir_filtered(const std::filesystem::path& source,
                         const std::filesystem::path& destination);

// The walk itself, into an existing `destination`, with the caller's counters.
Status copy_dir_walk(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CopyCounters& counters);

}  // namespace plugins::install
