#include "transcripts/line_reader.h"

#include <unistd.h>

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
  invalid_ = !text::is_valid_utf8(added);
  return added.size();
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
