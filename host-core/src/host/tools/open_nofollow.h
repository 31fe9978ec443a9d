// Opening a resolved path without following any symbolic link.
//
// The workspace resolvers (tools/workspace.h) check a path and return its real location; the
// file system may change before the file tool opens it. Opening that location component by
// component from "/" (openat with O_NOFOLLOW on every step, O_DIRECTORY on the folders) opens
// exactly what was checked: a link met anywhere on the way, swapped in after the check, is
// refused with "PATH_OUTSIDE_WORKSPACE" instead of being followed out of the workspace.
//
// The path must be absolute and free of "." and ".." (a resolver's result is); anything else
// fails with EINVAL. A path holding a NUL byte fails with EINVAL and the file layer's refusal
// text (platform::check_path), before any step. Every descriptor is close-on-exec.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "error.h"
#include "platform/fd.h"

namespace tools {

struct NoFollowError {
  int os_error = 0;             // errno of the failed step; ELOOP when a link was met
  std::string message;          // "PATH_OUTSIDE_WORKSPACE" for a link, else the system's error text
  bool making_folders = false;  // open_parent_nofollow: failed while making missing folders

  bool link_met() const;
  Error to_error() const { return err(message); }
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...; O_NOFOLLOW and O_CLOEXEC
// are added) and `mode` for a created file. The root "/" itself is opened as a folder.
std::expected<platform::UniqueFd, NoFollowError> open_nofollow(const std::filesystem::path& path,
                                                               int flags, mode_t mode = 0644);

// Opens the folder `path` (O_RDONLY|O_DIRECTORY), for listing or as the base of *at calls.
std::expected<platform::UniqueFd, NoFollowError> open_dir_nofollow(
    const std::filesystem::path& path);

// The folder that holds `path`, opened by the same walk (an O_PATH descriptor, good as the base
// of *at calls), with the last component's name. With `make_missing`, a missing folder on the
// way is made with mkdirat (mode 0777 before the umask) from the folder just opened, so a link
// swapped in cannot redirect where folders are made either; a failure of that step (or an
// existing non-folder on the way) sets `making_folders`. The path must have a last component.
struct ParentFolder {
  platform::UniqueFd fd;
  std::filesystem::path path;  // the folder's path, as given
  std::string name;            // the last component
};
std::expected<ParentFolder, NoFollowError> open_parent_nofollow(const std::filesystem::path& path,
                                                                bool make_missing);

}  // namespace tools
