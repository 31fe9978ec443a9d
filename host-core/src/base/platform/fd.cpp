#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

namespace platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
    ::close(fd_);
  }
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // As in reset(): EINTR still means the descriptor is gone, so it is no failure.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

std::string os_error_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(e, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

Error os_error(std::string_view what, int e) {
  if (what.empty()) return err(os_error_text(e));
  std::string m(what);
  m += ": ";
  m += os_error_text(e);
  return err(std::move(m));
}

Error os_error(int e) {
  Error out = err(os_error_text(e));
  out.os_errno = e;
  return out;
}

bool is_os_error(const Error& e, int errnum) { return e.os_errno == errnum && e.causes.empty(); }

namespace {
constexpr std::string_view kNulPath = "path holds a NUL byte";
// The code that tells this refusal apart; its text does not state it.
constexpr std::string_view kNulPathCode = "NUL_PATH";

Error nul_path_error() { return err_coded(kNulPathCode, std::string(kNulPath)); }
}  // namespace

bool is_nul_path_error(const Error& e) { return e.code == kNulPathCode; }

Status check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(nul_path_error());
  return {};
}

namespace {
// The descriptor, or the errno of the failure.
std::expected<UniqueFd, int> open_raw(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}
}  // namespace

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  TRY(check_path(path));
  auto fd = open_raw(path, flags, mode);
  if (!fd) return fail(os_error(fd.error()));
  return std::move(*fd);
}

Result<std::optional<UniqueFd>> open_if_exists(const std::filesystem::path& path, int flags) {
  TRY(check_path(path));
  auto fd = open_raw(path, flags, 0);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (fd.error() == ENOENT) return std::optional<UniqueFd>();
  return fail(os_error(fd.error()));
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<size_t> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<size_t> read_full(int fd, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = read_some(fd, static_cast<char*>(buf) + got, len - got);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> read_at(int fd, void* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(buf) + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(os_error(EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error("fcntl", errno));
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return fail(os_error("fcntl", errno));
  return {};
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace platform
