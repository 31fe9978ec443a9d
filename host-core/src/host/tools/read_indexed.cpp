#include "tools/read_indexed.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/fd.h"
#include "text/chars.h"

namespace tools {
namespace {

// The first read takes this much from the known line start: enough for the lines skipped up
// to the window and a full window of ordinary lines. A window that needs more (very long lines)
// is read again with four times as much.
constexpr size_t kFirstReadBytes = 256 * 1024;

// The window from `bytes`, which begin at the start of line `first_line` (0-based) and run to
// the end of the file when `at_end`; none when they end before the window does.
std::optional<hashline::ReadWindow> window_from(std::string_view bytes, bool at_end,
                                                size_t first_line,
                                                const hashline::TextFacts& facts,
                                                std::string_view display_path, size_t offset,
                                                size_t limit) {
  const char* const data = bytes.data();
  const size_t size = bytes.size();
  size_t pos = 0;
  for (size_t index = first_line; index < offset && pos < size; ++index) {
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    if (lf == nullptr) {
      if (!at_end) return std::nullopt;
      pos = size;
      break;
    }
    pos = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
  }
  hashline::ReadWindowBuilder builder(display_path, facts.tag.size(), limit);
  for (size_t index = offset; pos < size && !builder.closed(); ++index) {
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    if (lf == nullptr && !at_end) return std::nullopt;  // the line may go on past the bytes
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
    const std::string_view line = bytes.substr(pos, end - pos);
    const std::string_view shown = text::clip_chars(line, hashline::kReadLineChars);
    if (!builder.add(static_cast<uint32_t>(index + 1), shown, shown.size() < line.size())) break;
    pos = end + 1;
  }
  if (pos >= size && !at_end && !builder.closed()) return std::nullopt;
  const bool has_more = offset + builder.shown_lines() < facts.total_lines;
  return std::move(builder).finish(facts.tag, has_more);
}

}  // namespace

std::expected<hashline::ReadWindow, std::string> read_indexed_window(
    int fd, uint64_t file_size, const hashline::TextFacts& facts, std::string_view display_path,
    size_t offset, size_t limit) {
  if (offset >= facts.total_lines || facts.line_starts.empty()) {
    // Past the end: nothing to show, nothing to read.
    hashline::ReadWindowBuilder builder(display_path, facts.tag.size(), limit);
    return std::move(builder).finish(facts.tag, false);
  }
  const size_t mark = std::min(offset / hashline::kLineStride, facts.line_starts.size() - 1);
  const uint64_t start = std::min<uint64_t>(facts.line_starts[mark], file_size);
  const size_t first_line = mark * hashline::kLineStride;
  std::string buf;
  for (size_t want = kFirstReadBytes;; want *= 4) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(want, file_size - start));
    buf.resize(len);
    auto got = platform::read_at(fd, buf.data(), len, start);
    if (!got) return std::unexpected(got.error().message);
    buf.resize(*got);
    const bool at_end = *got < len || start + len >= file_size;
    if (auto w = window_from(buf, at_end, first_line, facts, display_path, offset, limit)) {
      return std::move(*w);
    }
  }
}

}  // namespace tools
