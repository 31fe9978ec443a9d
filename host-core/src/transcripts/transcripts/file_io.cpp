#include "transcripts/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "text/utf8.h"

namespace transcripts::io {

Error os_error(int errnum) { return err(platform::os_error_text(errnum)); }

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
  if (fd_ < 0) return {};
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

Fd open_file(const std::filesystem::path& p, int flags, int mode, int& errnum) {
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      errnum = 0;
      return Fd(fd);
    }
    if (errno == EINTR) continue;
    errnum = errno;
    return Fd();
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Not platform::sync_file: callers put their own context ("flush <path>") over the bare
// operating-system error.
Status sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& p) {
  int e = 0;
  Fd fd = open_file(p, O_RDONLY, 0, e);
  if (!fd) {
    if (e == ENOENT) return std::optional<std::string>();
    return fail(os_error(e));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

bool valid_utf8(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  // Plain ASCII is by far the common case: check eight bytes at a time.
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  if (i == n) return true;
  return text::is_valid_utf8(s.substr(i));
}

Error invalid_utf8_error() { return err("stream did not contain valid UTF-8"); }

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd) { buf_.resize(buffer_size); }

Result<size_t> LineReader::read_line(std::string& out) {
  const size_t start = out.size();
  for (;;) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        int e = errno;
        out.resize(start);
        return fail(os_error(e));
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      if (n == 0) break;
    }
    const char* b = buf_.data() + pos_;
    const void* nl = std::memchr(b, '\n', len_ - pos_);
    if (nl) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - b) + 1;
      out.append(b, take);
      pos_ += take;
      break;
    }
    out.append(b, len_ - pos_);
    pos_ = len_;
  }
  std::string_view added(out.data() + start, out.size() - start);
  if (!valid_utf8(added)) {
    out.resize(start);
    return fail(invalid_utf8_error());
  }
  return out.size() - start;
}

Status LineReader::seek(uint64_t offset) {
  pos_ = len_ = 0;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  return {};
}

void release_if_huge(std::string& line) {
  if (line.capacity() > 1048576) {
    std::string().swap(line);
  } else {
    line.clear();
  }
}

}  // namespace transcripts::io
