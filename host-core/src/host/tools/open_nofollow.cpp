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

}  // namespace

bool NoFollowError::link_met() const { return os_error == ELOOP; }

std::expected<platform::UniqueFd, NoFollowError> open_nofollow(const std::filesystem::path& path,
                                                               int flags, mode_t mode) {
  const std::string& s = path.native();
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
  if (names.empty()) {
    const int fd = openat_retry(AT_FDCWD, "/", flags, mode);
    if (fd < 0) return failure(errno);
    return platform::UniqueFd(fd);
  }
  platform::UniqueFd dir(openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
  if (!dir) return failure(errno);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int fd = openat_retry(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return failure(classify(dir.get(), names[i].c_str(), errno));
    dir.reset(fd);
  }
  const char* last = names.back().c_str();
  const int fd = openat_retry(dir.get(), last, flags, mode);
  if (fd < 0) return failure(classify(dir.get(), last, errno));
  platform::UniqueFd out(fd);
  if (flags & O_PATH) {
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing.
    struct stat st;
    if (::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode)) return failure(ELOOP);
  }
  return out;
}

std::expected<platform::UniqueFd, NoFollowError> open_dir_nofollow(
    const std::filesystem::path& path) {
  return open_nofollow(path, O_RDONLY | O_DIRECTORY);
}

}  // namespace tools
