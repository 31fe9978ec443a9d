#include "text/chars.h"

#include <cstdint>

#include "text/utf8.h"

namespace text {
namespace {

bool is_cont(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Length of the unit at `i`, with a fast path for ASCII.
size_t unit_len(std::string_view s, size_t i) {
  if (static_cast<uint8_t>(s[i]) < 0x80) return 1;
  return decode_utf8_unit(s, i).length;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += unit_len(s, i)) ++n;
  return n;
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Unit u = decode_utf8_unit(s, i);
    n += u.scalar > 0xFFFF ? 2 : 1;
    i += u.length;
  }
  return n;
}

size_t char_prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += unit_len(s, i);
  return i;
}

std::string_view clip_chars(std::string_view s, size_t n) {
  return s.substr(0, char_prefix_bytes(s, n));
}

size_t floor_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (!is_cont(s[i])) return i;  // every non-continuation byte starts a unit
  // A unit that covers byte i starts at the nearest non-continuation byte before it, at most
  // three bytes back (no unit is longer than four bytes). Without one, or when that unit ends
  // at or before i, byte i is a stray continuation byte: a unit of its own.
  for (size_t back = 1; back <= 3 && back <= i; ++back) {
    const size_t j = i - back;
    if (!is_cont(s[j])) {
      return j + decode_utf8_unit(s, j).length > i ? j : i;
    }
  }
  return i;
}

bool is_char_boundary(std::string_view s, size_t i) {
  if (i > s.size()) return false;
  return floor_char_boundary(s, i) == i;
}

std::string_view clip_bytes(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

}  // namespace text
