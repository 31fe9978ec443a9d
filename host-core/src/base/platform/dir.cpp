#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The refusal of check_path under "<what> <path>: ", keeping what tells it apart.
Error refused_path(std::string_view what, const fs::path& path, Error refusal) {
  refusal.message = std::string(what) + " " + path.string() + ": " + refusal.message;
  return refusal;
}

}  // namespace

Status make_dirs(const fs::path& dir, unsigned mode) {
  if (auto s = check_path(dir); !s)
    return fail(refused_path("create folder", dir, std::move(s.error())));
  // The common case (parent exists) costs one mkdir; only a missing parent walks upwards.
  auto made = [&]() -> Status { return owe_dir_sync(dir.parent_path()); };
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return made();
  int e = errno;
  if (e == EEXIST) {
    if (is_folder(dir)) return {};
    return fail(os_error("create folder " + dir.string(), ENOTDIR));
  }
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path(), mode); !parent) return parent;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return made();
    e = errno;
    if (e == EEXIST && is_folder(dir)) return {};
  }
  return fail(os_error("create folder " + dir.string(), e));
}

Status make_private_dirs(const fs::path& dir) { return make_dirs(dir, 0700); }

std::expected<DirListing, ListError> list_dir(const fs::path& dir) {
  if (auto s = check_path(dir); !s)
    return std::unexpected(
        ListError{refused_path("read", dir, std::move(s.error())), false, EINVAL});
  int e = 0;
  DIR* d = nullptr;
  if (int f = injected_fault(FileOp::kListDir, dir)) {
    e = f;
  } else {
    d = ::opendir(dir.c_str());
    if (d == nullptr) e = errno;
  }
  if (d == nullptr)
    return std::unexpected(
        ListError{os_error("read " + dir.string(), e), e == ENOENT || e == ENOTDIR, e});
  DirListing out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      e = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    DirEntry entry{ent->d_name, false};
    if (ent->d_type == DT_LNK) {
      entry.is_symlink = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((dir / entry.name).c_str(), &st) == 0) entry.is_symlink = S_ISLNK(st.st_mode);
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (e != 0) return std::unexpected(ListError{os_error("read " + dir.string(), e), false, e});
  return out;
}

Status remove_tree(const fs::path& path) {
  if (auto s = check_path(path); !s) return s;
  if (int f = injected_fault(FileOp::kRemove, path)) return fail(os_error(f));
  // std::filesystem::remove_all looks at every entry with lstat: links are unlinked, never
  // descended into.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(os_error("", ec.value()));
  return {};
}

}  // namespace platform
