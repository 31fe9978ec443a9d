#include "plugins/install/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fd.h"

namespace plugins::install {

namespace {

bool is_folder(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status make_private_dirs(const std::filesystem::path& dir) {
  // The common case (parent exists) costs one mkdir; only a missing parent walks upwards.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int e = errno;
  if (e == EEXIST) {
    if (is_folder(dir)) return {};
    return fail(platform::os_error("create folder " + dir.string(), ENOTDIR));
  }
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_private_dirs(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    e = errno;
    if (e == EEXIST && is_folder(dir)) return {};
  }
  return fail(platform::os_error("create folder " + dir.string(), e));
}

}  // namespace plugins::install
