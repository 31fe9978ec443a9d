#include "tools/open_nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tools {

namespace {

constexpr std::string_view kLinkMet = "PATH_OUTSIDE_WORKSPACE";

std::unexpected<NoFollowError> failure(int e) {
  if (e == ELOOP) return std::unexpected(NoFollowError{ELOOP, std::string(kLinkMet)});
  return std::unexpected(NoFollowError{e, platform::os_error_text(e)});
}

int openat_retry(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A step that failed with ELOOP or ENOTDIR may have met a link (O_DIRECTORY with O_NOFOLLOW
// reports a link as "not a directory"): tell the two apart without following anything.
int classify(int dir, const char* name, int e) {
  if (e != ENOTDIR && e != ELOOP) return e;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return e;
}

// The components of an absolute path free of "." and "..".
std::expected<std::vector<std::string>, NoFollowError> components(
    const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (auto checked = platform::check_path(s); !checked) {
    return std::unexpected(NoFollowError{EINVAL, std::move(checked.error().message)});
  }
  if (!s.starts_with('/')) return failure(EINVAL);
  std::vector<std::string> names;
  for (size_t i = 1; i <= s.size();) {
    size_t slash = s.find('/', i);
    if (slash == std::string::npos) slash = s.size();
    if (slash > i) {
      std::string name = s.substr(i, slash - i);
      if (name == "." || name == "..") return failure(EINVAL);
      names.push_back(std::move(name));
    }
    i = slash + 1;
  }
  return names;
}

// Opens the folders names[0 .. count) one below the other from "/", each without following a
// link; with `make_missing`, a missing one is made first.
std::expected<platform::UniqueFd, NoFollowError> walk_folders(const std::vector<std::string>& names,
                                                              size_t count, bool make_missing) {
  platform::UniqueFd dir(openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
  if (!dir) return failure(errno);
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    // The entry itself is opened (a link as a link) and then looked at through its descriptor,
    // so what is judged is exactly what was opened, however the tree changes meanwhile.
    int fd = openat_retry(dir.get(), name, O_PATH, 0);
    if (fd < 0 && errno == ENOENT && make_missing) {
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) {
        auto e = failure(errno);
        e.error().making_folders = true;
        return e;
      }
      fd = openat_retry(dir.get(), name, O_PATH, 0);
    }
    if (fd < 0) {
      auto e = failure(errno);
      e.error().making_folders = make_missing;
      return e;
    }
    platform::UniqueFd entry(fd);
    struct stat st;
    if (::fstat(entry.get(), &st) != 0) return failure(errno);
    if (S_ISLNK(st.st_mode)) return failure(ELOOP);
    if (!S_ISDIR(st.st_mode)) {
      auto e = failure(ENOTDIR);
      e.error().making_folders = make_missing;
      return e;
    }
    dir = std::move(entry);
  }
  return dir;
}

}  // namespace

bool NoFollowError::link_met() const { return os_error == ELOOP; }

std::expected<platform::UniqueFd, NoFollowError> open_nofollow(const std::filesystem::path& path,
                                                               int flags, mode_t mode) {
  auto names = components(path);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) {
    const int fd = openat_retry(AT_FDCWD, "/", flags, mode);
    if (fd < 0) return failure(errno);
    return platform::UniqueFd(fd);
  }
  auto dir = walk_folders(*names, names->size() - 1, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const char* last = names->back().c_str();
  const int fd = openat_retry(dir->get(), last, flags, mode);
  if (fd < 0) return failure(classify(dir->get(), last, errno));
  platform::UniqueFd out(fd);
  if (flags & O_PATH) {
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing.
    struct stat st;
    if (::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode)) return failure(ELOOP);
  }
  return out;
}

std::expected<ParentFolder, NoFollowError> open_parent_nofollow(const std::filesystem::path& path,
                                                                bool make_missing) {
  auto names = components(path);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return failure(EINVAL);
  auto dir = walk_folders(*names, names->size() - 1, make_missing);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::filesystem::path folder("/");
  for (size_t i = 0; i + 1 < names->size(); ++i) folder /= (*names)[i];
  return ParentFolder{std::move(*dir), std::move(folder), names->back()};
}

std::expected<platform::UniqueFd, NoFollowError> open_dir_nofollow(
    const std::filesystem::path& path) {
  return open_nofollow(path, O_RDONLY | O_DIRECTORY);
}

}  // namespace tools
