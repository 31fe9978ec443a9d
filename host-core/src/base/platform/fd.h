// File descriptors: the one RAII owner and the small POSIX wrappers the host needs. Files the
// host writes go through the file layer above these (platform/file.h).
//
// Every descriptor the host opens is close-on-exec, so a child process never inherits one by
// accident. The wrappers retry on EINTR and report failures as Error values whose text is the
// bare operating-system error text (os_error_text); the caller adds what it was doing.
//
// These calls block; code outside runtime/ and platform/ must use the cancellable waits of
// runtime/io.h instead of blocking reads on pipes.
//
// Paths reach the system as C strings, which end at the first NUL byte, so a path holding one
// would name another file: a prefix of it ("a\0b.txt" is "a"). Every function of the file layer
// that takes a path or an entry name (here, platform/file.h, platform/dir.h, platform/spawn.h)
// refuses such a text first, before any fault injection or system call, with the error of
// check_path. Code that reaches the system another way (std::filesystem, a walk of its own)
// calls check_path where the text enters.
//
// Thread safety: UniqueFd is a plain value owner (one thread at a time).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and owns `fd`.
  void reset(int fd = -1);
  // Closes now and reports a failure of the close itself (the descriptor is gone either way).
  Status close();

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)": the system's text for errno `e` and its number.
std::string os_error_text(int e);
// An Error whose message is "<what>: <os_error_text(e)>" (just the os text when `what` is empty).
Error os_error(std::string_view what, int e);
// The bare operating-system error: os_error_text(e), carrying `e` as its errno.
Error os_error(int e);
// True when `e` is the bare operating-system error `errnum` (not wrapped in context).
bool is_os_error(const Error& e, int errnum);

// True when `e` is the refusal of a path or name holding a NUL byte, whose text is "path holds a
// NUL byte" (or ends with it, where a function adds what it was doing).
bool is_nul_path_error(const Error& e);
// Fails with that refusal when `path` holds a NUL byte; no system call.
Status check_path(std::string_view path);
inline Status check_path(const std::string& path) { return check_path(std::string_view(path)); }
inline Status check_path(const std::filesystem::path& path) { return check_path(path.native()); }

// open(2) with O_CLOEXEC added. Failure: the bare operating-system error, or the refusal of
// check_path.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// The same for reading an optional file: none when it does not exist (ENOENT).
Result<std::optional<UniqueFd>> open_if_exists(const std::filesystem::path& path, int flags);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// pipe2 with O_CLOEXEC.
Result<Pipe> make_pipe();

// One read(2), retried on EINTR: the number of bytes read (0 at end of input).
Result<size_t> read_some(int fd, void* buf, size_t len);
// Reads until `len` bytes or end of input: the number of bytes read (less than len only at end).
Result<size_t> read_full(int fd, void* buf, size_t len);
// pread(2) until `len` bytes or end of file, from `offset` (the file position does not move).
Result<size_t> read_at(int fd, void* buf, size_t len, uint64_t offset);
// Writes all of `data`, retrying on EINTR and short writes; a write that accepts nothing fails
// with EIO. EPIPE is an error (the host ignores SIGPIPE).
Status write_all(int fd, std::string_view data);

Status set_nonblocking(int fd, bool on);

// Sets SIGPIPE to ignored for the whole process, so a closed pipe is an EPIPE error value.
void ignore_sigpipe();

}  // namespace platform
