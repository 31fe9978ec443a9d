// Small POSIX helpers shared by the transcript modules: descriptor ownership, operating-system
// errors, whole-file reads and a buffered line reader with seeking.
//
// Every descriptor is opened O_CLOEXEC. Not part of the module's public contract.
// Thread safety: free functions are safe from any thread; a LineReader has one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace transcripts::io {

// "<strerror text> (os error N)".
Error os_error(int errnum);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; reports the close failure.
  Status close();

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC added. On failure the result is empty and `errnum` holds errno.
Fd open_file(const std::filesystem::path& p, int flags, int mode, int& errnum);

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// Forces the file's data and metadata to the device.
Status sync_fd(int fd);

// The whole file; none when it does not exist. Other failures: the operating-system error.
// The bytes are not checked for UTF-8.
Result<std::optional<std::string>> read_file(const std::filesystem::path& p);

// True for valid UTF-8 (fast path for ASCII).
bool valid_utf8(std::string_view s);

// Error for a line that is not valid UTF-8.
Error invalid_utf8_error();

// Line reader over a descriptor it does not own, with a fixed-size read buffer.
class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = 8192);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends the next line, up to and including its line feed (or up to the end of the file),
  // to `out`. Returns the number of bytes appended; 0 at the end of the file. A read failure,
  // or a line that is not valid UTF-8, fails (and `out` keeps its previous content).
  Result<size_t> read_line(std::string& out);

  // Moves to an absolute offset, dropping what the buffer held.
  Status seek(uint64_t offset);

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Lines read into one reusable text buffer give its memory back once a huge line has pushed the
// capacity above 1 MiB.
void release_if_huge(std::string& line);

}  // namespace transcripts::io
