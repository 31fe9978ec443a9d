#include "transcripts/line_reader.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "text/utf8.h"

namespace transcripts {

Error invalid_utf8_error() { return err("stream did not contain valid UTF-8"); }

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd) { buf_.resize(buffer_size); }

Result<size_t> LineReader::read_line(std::string& out) {
  invalid_ = false;
  const size_t start = out.size();
  for (;;) {
    if (pos_ == len_) {
      auto n = platform::read_some(fd_, buf_.data(), buf_.size());
      if (!n) {
        out.resize(start);
        return fail(std::move(n.error()));
      }
      pos_ = 0;
      len_ = *n;
      if (*n == 0) break;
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
  const size_t taken = added.size();
  if (!text::is_valid_utf8(added)) {
    out.resize(start);
    invalid_ = true;
  }
  return taken;
}

void invalid_line_warning(int fd, const std::filesystem::path& path, uint64_t offset) {
  uint64_t line = 1;
  char buf[65536];
  for (uint64_t at = 0; at < offset;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, offset - at));
    auto n = platform::read_at(fd, buf, want, at);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; ++i) line += buf[i] == '\n';
    at += *n;
  }
  spdlog::warn("skipping unreadable line path={} line={} error={}", path.string(), line,
               invalid_utf8_error().message);
}

Status LineReader::seek(uint64_t offset) {
  pos_ = len_ = 0;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(platform::os_error(errno));
  return {};
}

void release_if_huge(std::string& line) {
  if (line.capacity() > 1048576) {
    std::string().swap(line);
  } else {
    line.clear();
  }
}

}  // namespace transcripts
