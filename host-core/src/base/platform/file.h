// Durable and atomic file writes.
//
// Files are replaced by writing a sibling temporary file and renaming it over the target, so a
// reader sees either the old or the new content, never a mix. When the write must survive a power
// loss, the temporary file is fsync'ed before the rename and the folder after it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace platform {

// fsync(2) on `fd` (retried on EINTR).
Status sync_file(int fd);
// fsync on a folder, so a rename or create inside it is durable.
Status sync_dir(const std::filesystem::path& dir);

enum class Durability {
  kAtomic,   // temp file + rename
  kDurable,  // also fsync the temp file before the rename and the folder after it
};

// Replaces `target` with `data`: writes "<name>.tmp-<pid>-<counter>" next to it (mode `mode`,
// O_CLOEXEC|O_EXCL), optionally fsyncs, renames it over `target`. The temporary file is removed on
// failure. The folder must exist. Errors name the failed step and path.
Status replace_file(const std::filesystem::path& target, std::string_view data,
                    Durability durability = Durability::kAtomic, unsigned mode = 0644);

// Saves a small document that other programs may also edit (state files, capability documents
// and definitions): the content goes through a sibling temporary file renamed over the target, so
// a failed or interrupted save leaves the old content whole. The target's place and identity are
// kept: a target reached through symbolic links is replaced where it finally lives; an existing
// file keeps its permission bits (a new one gets `new_mode`); a file with several hard links is
// rewritten in place (truncated, then written), since a rename would split it from its other
// names. The folder must exist.
Status save_file(const std::filesystem::path& target, std::string_view data,
                 unsigned new_mode = 0644);

// Reads a whole file (O_CLOEXEC).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace platform
