#include "transcripts/sniff.h"

#include <array>

namespace transcripts {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"session", "message", "revision", "compaction",
                                                    "revision_live"};

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

size_t skip_line_space(std::string_view text, size_t i) {
  while (i < text.size() && is_line_space(text[i])) ++i;
  return i;
}

std::optional<std::pair<std::string_view, size_t>> scan_json_string(std::string_view text,
                                                                    size_t quote) {
  size_t i = quote + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') return std::pair{text.substr(quote + 1, i - quote - 1), i + 1};
    ++i;
  }
  return std::nullopt;
}

namespace {

// Where the value of the first top-level `key` starts (after white space), or none.
std::optional<size_t> top_level_value(std::string_view line, std::string_view key) {
  size_t i = skip_line_space(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  ++i;
  int depth = 1;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      auto s = scan_json_string(line, i);
      if (!s) return std::nullopt;
      i = s->second;
      if (depth == 1 && s->first == key) {
        size_t j = skip_line_space(line, i);
        // A string not followed by a colon is a value; the walk goes on after it.
        if (j < line.size() && line[j] == ':') return skip_line_space(line, j + 1);
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 1) return std::nullopt;
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> top_level_string(std::string_view line, std::string_view key) {
  auto at = top_level_value(line, key);
  if (!at || *at >= line.size() || line[*at] != '"') return std::nullopt;
  auto v = scan_json_string(line, *at);
  if (!v) return std::nullopt;
  return v->first;
}

std::optional<std::string_view> sniff_line_kind(std::string_view line) {
  auto v = top_level_string(line, "type");
  if (!v) return std::nullopt;
  for (std::string_view k : kKinds) {
    if (*v == k) return k;
  }
  return std::nullopt;
}

bool is_json_verbatim(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == 0x7F || c < 0x20) return false;
  }
  return true;
}

}  // namespace transcripts
