#include "tools/hashline/read_window.h"

#include <fmt/core.h>

#include <cstring>

#include "text/chars.h"
#include "tools/hashline/tag.h"

namespace tools::hashline {

ReadWindowBuilder::ReadWindowBuilder(std::string_view display_path, size_t tag_size, size_t limit)
    : path_(display_path), limit_(limit), total_(display_path.size() + tag_size + 4) {
  if (limit_ == 0) closed_ = true;
}

bool ReadWindowBuilder::add(uint32_t n, std::string_view shown, bool cut) {
  if (closed_) return false;
  const std::string number = fmt::format("{}:", n);
  const size_t next = total_ + number.size() + shown.size() + (w_.shown_lines > 0 ? 1 : 0);
  if (next > kReadWindowBytes) {
    w_.budget_exhausted = true;
    closed_ = true;
    return false;
  }
  total_ = next;
  if (w_.shown_lines > 0) w_.text.push_back('\n');
  w_.text.append(number);
  w_.text.append(shown);
  ++w_.shown_lines;
  if (cut) {
    ++w_.cut_lines;
  } else {
    w_.seen.insert(n);
  }
  if (w_.shown_lines >= limit_) closed_ = true;
  return true;
}

ReadWindow ReadWindowBuilder::finish(std::string_view tag, bool has_more) && {
  std::string header = tag::section_header(path_, tag);
  header.push_back('\n');
  w_.text.insert(0, header);
  w_.tag = std::string(tag);
  w_.has_more = has_more;
  return std::move(w_);
}

ReadWindow format_read_window(std::string_view display_path, std::string_view lf_text,
                              std::string_view tag_text, size_t first, size_t limit) {
  // Lines are found one at a time: the lines before the window are only counted, so a window
  // near the end of a large file costs one scan for line ends and nothing more.
  const char* const data = lf_text.data();
  const size_t size = lf_text.size();
  size_t pos = 0;  // start of line `index`
  size_t index = 0;
  while (index < first && pos < size) {
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    pos = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : size;
    ++index;
  }
  ReadWindowBuilder builder(display_path, tag_text.size(), limit);
  for (; pos < size && !builder.closed(); ++index) {
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
    const std::string_view line = lf_text.substr(pos, end - pos);
    const std::string_view shown = text::clip_chars(line, kReadLineChars);
    if (!builder.add(static_cast<uint32_t>(index + 1), shown, shown.size() < line.size())) break;
    pos = end + 1;
  }
  // Lines remain after the window when text remains after the last line shown.
  const bool has_more = index >= first && pos < size;
  return std::move(builder).finish(tag_text, has_more);
}

}  // namespace tools::hashline
