// Match positions and excerpts of session search: pure text functions.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "search/search.h"
#include "text/case.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace session_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The text split into characters (ill-formed units count as one character each).
struct Chars {
  std::vector<size_t> offsets;  // byte offset of each character, plus the text's length last
  std::vector<char32_t> scalars;

  size_t size() const { return scalars.size(); }
  std::string_view slice(std::string_view s, size_t begin, size_t end) const {
    return s.substr(offsets[begin], offsets[end] - offsets[begin]);
  }
};

Chars split_chars(std::string_view s) {
  Chars c;
  size_t pos = 0;
  while (pos < s.size()) {
    text::Utf8Unit u = text::decode_utf8_unit(s, pos);
    c.offsets.push_back(pos);
    c.scalars.push_back(u.scalar);
    pos += u.length;
  }
  c.offsets.push_back(s.size());
  return c;
}

// Byte length of one character's own lower-case mapping (ill-formed units become U+FFFD).
size_t lowered_length(std::string_view unit, char32_t scalar) {
  if (scalar < 0x80) return 1;
  return text::to_lower(unit).size();
}

bool is_line_break(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

bool is_plain_terminator(char32_t c) {
  return c == U'!' || c == U'?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

bool is_closing_mark(char32_t c) {
  return c == 0x22 || c == 0x27 || c == 0x29 || c == 0x2019 || c == 0x201D || c == 0x300D ||
         c == 0x300F || c == 0xFF09;
}

// Characters that stay with the sentence they follow after a terminator.
bool is_trailing_mark(char32_t c) {
  return c == 0x21 || c == 0x22 || c == 0x27 || c == 0x29 || c == 0x2E || c == 0x3F ||
         c == 0x2019 || c == 0x201D || c == 0x3002 || c == 0x300D || c == 0x300F || c == 0xFF01 ||
         c == 0xFF09 || c == 0xFF1F;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> match_range(std::string_view text,
                                                     std::string_view needle) {
  const std::string lowered_needle = text::to_lower(text::trim(needle));
  if (lowered_needle.empty()) return std::nullopt;
  const std::string lowered_text = text::to_lower(text);
  const size_t pos = lowered_text.find(lowered_needle);
  if (pos == std::string::npos) return std::nullopt;
  const size_t match_end = pos + lowered_needle.size();
  // Walk the original characters, summing the lengths of their lowered forms, to find which
  // characters the lowered byte range came from.
  const Chars chars = split_chars(text);
  size_t sum = 0;
  std::optional<size_t> start;
  for (size_t i = 0; i < chars.size(); ++i) {
    sum += lowered_length(chars.slice(text, i, i + 1), chars.scalars[i]);
    if (!start && sum > pos) start = i;
    if (sum >= match_end) return std::make_pair(start.value_or(i), i + 1);
  }
  return std::make_pair(start.value_or(chars.size()), chars.size());
}

std::string excerpt(std::string_view text, std::string_view needle, size_t max) {
  const auto range = match_range(text, needle);
  const size_t start = range ? range->first : 0;
  const size_t lead = max / 3;
  const size_t begin = start <= lead ? 0 : start - lead;
  const size_t window_end = range ? std::max(begin + max, range->second) : max;
  const Chars chars = split_chars(text);
  const size_t count = chars.size();
  const size_t body_end = std::min(window_end, count);
  std::string out;
  if (start > lead) out += kEllipsis;
  if (begin < body_end) out += chars.slice(text, begin, body_end);
  if (window_end < count) out += kEllipsis;
  return out;
}

std::string sentence_excerpt(std::string_view text, std::string_view needle, size_t max) {
  const auto range = match_range(text, needle);
  if (!range) return excerpt(text, needle, max);
  const auto [start, end] = *range;
  const Chars chars = split_chars(text);
  const size_t n = chars.size();
  size_t sentence_begin = 0;
  size_t sentence_end = n;
  size_t i = 0;
  while (i < n) {
    const char32_t c = chars.scalars[i];
    size_t boundary = 0;
    bool found = false;
    if (is_line_break(c)) {
      boundary = i + 1;
      found = true;
    } else if (is_plain_terminator(c) ||
               (c == U'.' && (i + 1 == n || text::is_white_space(chars.scalars[i + 1]) ||
                              is_closing_mark(chars.scalars[i + 1])))) {
      boundary = i + 1;
      while (boundary < n && is_trailing_mark(chars.scalars[boundary])) ++boundary;
      found = true;
    }
    if (!found) {
      ++i;
      continue;
    }
    if (boundary <= start) {
      sentence_begin = boundary;
    } else if (boundary >= end) {
      sentence_end = boundary;
      break;
    }
    i = boundary;
  }
  const std::string_view sentence = text::trim(chars.slice(text, sentence_begin, sentence_end));
  if (text::char_count(sentence) <= max) return std::string(sentence);
  return excerpt(sentence, needle, max);
}

bool can_prefilter(std::string_view needle) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < needle.size()) {
    const text::Utf8Unit u = text::decode_utf8_unit(needle, pos);
    pos += u.length;
    ++count;
    const char32_t c = u.scalar;
    if (c == 0x0307) return false;
    if (c >= 0x80 && (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) ||
                      u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)))
      return false;
  }
  return count >= 3;
}

}  // namespace session_search
