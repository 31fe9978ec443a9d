#include "capabilities/front_matter.h"

#include <vector>

#include "text/case.h"
#include "text/whitespace.h"

namespace agent_capabilities {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

bool closing(std::string_view line) { return text::trim(line) == "---"; }

std::string_view strip_all(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

bool block_marker(std::string_view v) {
  return v == "|" || v == ">" || v == "|-" || v == "|+" || v == ">-" || v == ">+";
}

struct Line {
  std::string_view content;  // trailing line breaks and white space removed
  size_t next;               // offset just after this line's line feed (or the text's end)
};

}  // namespace

FrontMatter parse_front_matter(std::string_view document) {
  std::string_view text = document;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  FrontMatter none;
  none.body = std::string(text::trim(text));
  if (text.size() < 3 || !text.starts_with("---")) return none;
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos) return none;
  if (!text::is_blank(text.substr(3, first_lf - 3))) return none;

  std::vector<Line> lines;
  for (size_t pos = first_lf + 1; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view l = text.substr(pos, end - pos);
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    lines.push_back({text::trim_end(l), next});
    pos = next;
  }

  FrontMatter out;
  auto store = [&](std::string key, std::string value) {
    if (value.empty()) {
      if (!out.values.contains(key)) out.blank_keys.insert(std::move(key));
      return;
    }
    out.blank_keys.erase(key);
    out.values.insert_or_assign(std::move(key), std::move(value));
  };
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i].content;
    if (closing(line)) {
      out.body = std::string(text::trim(text.substr(lines[i].next)));
      return out;
    }
    ++i;
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (indented(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = text::to_lower(text::trim(line.substr(0, colon)));
    if (key.empty()) continue;
    const std::string_view raw = text::trim(line.substr(colon + 1));
    if (block_marker(raw)) {
      std::string joined;
      while (i < lines.size()) {
        std::string_view b = lines[i].content;
        if (closing(b)) break;
        if (text::is_blank(b)) {
          ++i;
          continue;
        }
        if (!indented(b)) break;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(text::trim(b));
        ++i;
      }
      store(std::move(key), std::move(joined));
      continue;
    }
    std::string_view v = strip_all(strip_all(raw, '"'), '\'');
    store(std::move(key), std::string(text::trim(v)));
  }
  return none;
}

}  // namespace agent_capabilities
