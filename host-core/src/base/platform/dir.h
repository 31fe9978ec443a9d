// Folder operations of the file layer: listing folders, making private folders and deleting
// trees (renaming and copying files are in platform/file.h).
//
// None of these follows a symbolic link at the path it deletes: a link is removed itself, never
// what it points to. Errors are Error values whose text is "<what> <path>: <os error text>". A
// path holding a NUL byte is refused before any system call, with the text of
// platform::check_path (platform/fd.h) in place of the os error text.
//
// Thread safety: plain system calls; safe from any thread (the file system is shared state).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace platform {

// One folder entry: its name and whether it is a symbolic link (the entry itself, not followed).
struct DirEntry {
  std::string name;
  bool is_symlink = false;
};

// The entries of a folder, "." and ".." left out, in the order the system yields them.
// A missing folder (ENOENT, ENOTDIR) is an error too; callers tell it apart with `missing`.
struct DirListing {
  std::vector<DirEntry> entries;
};
struct ListError {
  Error error;
  bool missing = false;  // the folder does not exist (or a part of its path is not a folder)
  int os_errno = 0;
};
std::expected<DirListing, ListError> list_dir(const std::filesystem::path& dir);

// Creates `dir` and every missing folder above it with mode 0700 (before the process mask): what
// the host makes under its data root is private to the user. An existing folder (or a link to
// one) is success and keeps its mode; an existing non-folder fails. Each folder made owes the
// force of the folder that holds it (platform/owed_forces.h: at the request's end, or at once
// outside a request), since a file later put into it and forced is found after a power loss
// only when every name on its path is on the device too. Errors: "create folder <path>: <os
// error>", carrying its errno, or the owed force's own ("sync folder <dir>: <cause>").
Status make_private_dirs(const std::filesystem::path& dir);
// make_private_dirs with `mode` for the folders it makes (before the process mask), for folders
// other programs share (the user's home, a workspace).
Status make_dirs(const std::filesystem::path& dir, unsigned mode);

// Deletes a file, a link or a whole folder tree. Links met anywhere are removed, never
// followed. A missing path is not an error. The error carries the operating system's text alone.
// Asks the file layer's fault seam (FileOp::kRemove) first.
Status remove_tree(const std::filesystem::path& path);

}  // namespace platform
