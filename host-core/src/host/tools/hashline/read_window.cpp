#include "tools/hashline/read_window.h"

#include <fmt/core.h>

#include "text/chars.h"
#include "tools/hashline/tag.h"

namespace tools::hashline {

ReadWindow format_read_window(std::string_view display_path, std::string_view lf_text,
                              std::string_view tag_text, size_t first, size_t limit) {
  ReadWindow w;
  w.tag = std::string(tag_text);
  const std::vector<std::string_view> lines = tag::split_lines(lf_text);
  w.text = tag::section_header(display_path, tag_text);
  w.text.push_back('\n');
  size_t total = w.text.size();

  size_t i = first;
  for (; i < lines.size(); ++i) {
    if (w.shown_lines >= limit) break;
    const uint32_t n = static_cast<uint32_t>(i + 1);
    const std::string_view line = text::clip_chars(lines[i], kReadLineChars);
    const bool cut = line.size() < lines[i].size();
    const std::string number = fmt::format("{}:", n);
    const size_t next = total + number.size() + line.size() + (w.shown_lines > 0 ? 1 : 0);
    if (next > kReadWindowBytes) {
      w.budget_exhausted = true;
      break;
    }
    total = next;
    if (w.shown_lines > 0) w.text.push_back('\n');
    w.text.append(number);
    w.text.append(line);
    ++w.shown_lines;
    if (cut) {
      ++w.cut_lines;
    } else {
      w.seen.insert(n);
    }
  }
  w.has_more = i < lines.size();
  return w;
}

}  // namespace tools::hashline
