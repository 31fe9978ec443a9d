// Creating the folders of the plug-in subsystem.
//
// Everything the plug-in subsystem creates under the data root (its own folders, staging,
// extracted packages, installed copies, backups, data folders) is private to the user, so new
// folders get mode 0700 (before the process mask); existing folders are left as they are.
//
// Safe from any thread (the file system is shared state).
#pragma once

#include <filesystem>

#include "error.h"

namespace plugins::install {

// Creates `dir` and every missing folder above it with mode 0700. An existing folder is
// success; an existing non-folder fails. Errors: "create folder <path>: <os error>".
Status make_private_dirs(const std::filesystem::path& dir);

}  // namespace plugins::install
