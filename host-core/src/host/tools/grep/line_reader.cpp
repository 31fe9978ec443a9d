#include "tools/grep/line_reader.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "text/chars.h"
#include "text/utf8.h"
#include "tools/tool_call.h"

namespace tools::grep {

ScannedLine scan_line(std::string_view raw, bool cut_by_bytes, std::string& scratch) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view text = raw;
  if (!text::is_valid_utf8(raw)) {
    scratch = text::to_utf8_lossy(raw);
    text = scratch;
  }
  bool cut = cut_by_bytes;
  // A text of at most kClipChars bytes cannot hold more characters than that.
  if (text.size() > kClipChars) {
    std::string_view kept = text::clip_chars(text, kClipChars);
    if (kept.size() < text.size()) {
      cut = true;
      text = kept;
    }
  }
  return {text, cut};
}

LineReader::LineReader(int fd) : LineReader(fd, nullptr) {}

LineReader::LineReader(int fd, char* buffer)
    : fd_(fd),
      own_(buffer == nullptr ? new char[kReadBufferBytes] : nullptr),
      buf_(buffer == nullptr ? own_.get() : buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, kReadBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) end_ = first_fill_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    break;
  }
}

bool LineReader::fill() {
  if (eof_ || end_ == kReadBufferBytes) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_ + end_, kReadBufferBytes - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // a failure ends the file here
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::next_block(Block& out) {
  for (;;) {
    if (pos_ < end_) {
      const char* base = buf_ + pos_;
      const void* last = ::memrchr(base, '\n', end_ - pos_);
      if (last != nullptr) {
        const size_t stop = static_cast<size_t>(static_cast<const char*>(last) - buf_) + 1;
        out = {Block::kLines, std::string_view(base, stop - pos_), false};
        pos_ = stop;
        return true;
      }
    }
    if (eof_) {
      if (pos_ >= end_) return false;
      out = {Block::kSingle, std::string_view(buf_ + pos_, end_ - pos_), false};
      pos_ = end_;
      return true;
    }
    if (pos_ > 0) {
      ::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ < kReadBufferBytes) {
      fill();
      continue;
    }
    // A line longer than the buffer: keep the buffer, drop the rest up to its line feed.
    long_line_.assign(buf_, kReadBufferBytes);
    pos_ = end_ = 0;
    bool dropped = false;
    for (;;) {
      if (!fill()) break;
      const void* nl = ::memchr(buf_, '\n', end_);
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_);
        dropped = dropped || at > 0;
        pos_ = at + 1;
        break;
      }
      dropped = true;
      end_ = 0;
    }
    out = {Block::kSingle, long_line_, dropped};
    return true;
  }
}

bool LineReader::next(ScannedLine& out) {
  for (;;) {
    if (in_block_) {
      if (block_.kind == Block::kSingle) {
        in_block_ = false;
        out = scan_line(block_.bytes, block_.cut, scratch_);
        return true;
      }
      if (block_pos_ < block_.bytes.size()) {
        const size_t nl = block_.bytes.find('\n', block_pos_);
        const std::string_view raw = block_.bytes.substr(block_pos_, nl - block_pos_);
        block_pos_ = nl + 1;
        out = scan_line(raw, false, scratch_);
        return true;
      }
      in_block_ = false;
    }
    if (!next_block(block_)) return false;
    in_block_ = true;
    block_pos_ = 0;
  }
}

}  // namespace tools::grep
