#include "tools/confinement/git_exclude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fd.h"

namespace tools {

namespace {

// The lines of `text`, without their line feeds.
std::vector<std::string_view> exclude_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The path an entry's pattern line names: "/" removed, each escape undone.
std::optional<std::string> entry_path(std::string_view line) {
  if (!line.starts_with('/') || line.size() < 2) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

// `text` with an entry for each of `add` that has none and without those of `remove`.
std::string edited_exclude(std::string_view text, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) {
  std::string out;
  std::vector<std::string> present;
  const std::vector<std::string_view> lines = exclude_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kExcludeComment && i + 1 < lines.size()) {
      if (auto path = entry_path(lines[i + 1])) {
        const bool dropped = std::find(remove.begin(), remove.end(), *path) != remove.end();
        const bool twice = std::find(present.begin(), present.end(), *path) != present.end();
        if (!dropped && !twice) {
          out.append(lines[i]).append("\n").append(lines[i + 1]).append("\n");
          present.push_back(std::move(*path));
        }
        ++i;
        continue;
      }
    }
    out.append(lines[i]);
    // The last line keeps the ending it had.
    if (i + 1 < lines.size() || text.ends_with('\n')) out += '\n';
  }
  for (const std::string& path : add) {
    if (std::find(present.begin(), present.end(), path) != present.end()) continue;
    if (std::find(remove.begin(), remove.end(), path) != remove.end()) continue;
    const std::optional<std::string> pattern = exclude_pattern(path);
    if (!pattern) continue;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out.append(kExcludeComment).append("\n").append(*pattern).append("\n");
    present.push_back(path);
  }
  return out;
}

Error exclude_error(std::string_view what, const std::string& path, int e) {
  return platform::os_error(std::string(what) + " " + path, e);
}

// Reads the whole of `fd`.
Result<std::string> read_exclude(int fd, const std::string& path) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(exclude_error("read", path, errno));
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

}  // namespace

std::optional<std::string> exclude_pattern(std::string_view rel) {
  if (rel.empty() || rel.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return std::nullopt;
  std::string out = "/";
  for (char c : rel) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> sandbox_exclude_entries(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<std::string_view> lines = exclude_lines(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != kExcludeComment) continue;
    if (auto path = entry_path(lines[i + 1])) {
      if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
      ++i;
    }
  }
  return out;
}

Status edit_exclude(const std::string& git_folder, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto checked = platform::check_path(git_folder); !checked) return checked;
  const std::string info_path = git_folder + "/info";
  const std::string path = info_path + "/exclude";
  platform::UniqueFd git(::open(git_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!git.valid()) return fail(exclude_error("open", git_folder, errno));
  if (::mkdirat(git.get(), "info", 0777) != 0 && errno != EEXIST)
    return fail(exclude_error("make", info_path, errno));
  platform::UniqueFd info(
      ::openat(git.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!info.valid()) return fail(exclude_error("open", info_path, errno));
  std::string text;
  // A new file gets the mode git's own files get (0666 as the umask leaves it); a rewritten one
  // keeps its own.
  std::optional<mode_t> mode;
  // Not blocking on a FIFO put there: it is refused once seen for what it is.
  platform::UniqueFd old(
      ::openat(info.get(), "exclude", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (old.valid()) {
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return fail(exclude_error("look at", path, errno));
    if (!S_ISREG(st.st_mode)) return fail_text(path + " is not a regular file");
    mode = st.st_mode & 07777;
    auto read = read_exclude(old.get(), path);
    if (!read) return fail(read.error());
    text = std::move(*read);
  } else if (errno == ELOOP) {
    return fail_text(path + " is not a regular file");
  } else if (errno != ENOENT) {
    return fail(exclude_error("open", path, errno));
  }
  const std::string edited = edited_exclude(text, add, remove);
  if (edited == text) return {};
  static std::atomic<uint64_t> made{0};
  const std::string part =
      ".exclude.velt-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  platform::UniqueFd out(::openat(info.get(), part.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  mode ? 0600 : 0666));
  if (!out.valid()) return fail(exclude_error("make", info_path + "/" + part, errno));
  Status written = platform::write_all(out.get(), edited);
  if (written && mode && ::fchmod(out.get(), *mode) != 0)
    written = fail(exclude_error("set the mode of", path, errno));
  if (written && ::fsync(out.get()) != 0) written = fail(exclude_error("flush", path, errno));
  if (written) written = out.close();
  if (written && ::renameat(info.get(), part.c_str(), info.get(), "exclude") != 0)
    written = fail(exclude_error("replace", path, errno));
  if (!written) {
    (void)::unlinkat(info.get(), part.c_str(), 0);
    return written;
  }
  if (::fsync(info.get()) != 0) return fail(exclude_error("flush", info_path, errno));
  return {};
}

bool remove_placeholder(const std::string& path) {
  if (!path.starts_with('/') || !platform::check_path(path)) return false;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t at = 1; dir.valid() && at < slash;) {
    size_t end = path.find('/', at);
    if (end == std::string::npos || end > slash) end = slash;
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    dir = platform::UniqueFd(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return false;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1) return false;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return false;
  (void)::fsync(dir.get());
  return true;
}

}  // namespace tools
