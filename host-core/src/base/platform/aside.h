// Names for files set aside: the name platform::set_aside (platform/file.h) gives a file it moves
// out of the way, "<name>.<label>-<UTC time>" (time as 20261216T041522Z; "-2", "-3", ...
// appended while that name is taken), for a caller that moves a group of files itself.
//
// Thread safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "error.h"

namespace platform {

// The name set_aside would give `path` now, for a file set aside together with files named after
// it (a database and its "-wal" and "-shm" files), which the caller moves itself in the order it
// needs: the first of "<name>.<label>-<UTC time>", "-2", "-3", ... under which neither that name
// nor that name followed by any of `companions` exists. Nothing is moved. Errors: a path holding
// a NUL byte; "set aside <path>: File exists" when no free name is found.
Result<std::filesystem::path> aside_path(const std::filesystem::path& path, std::string_view label,
                                         std::span<const std::string_view> companions = {});

}  // namespace platform
