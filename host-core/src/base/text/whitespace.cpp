#include "text/whitespace.h"

#include <cstdint>

#include "text/utf8.h"

namespace text {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space character at the start of s[i..], or 0.
size_t white_at(std::string_view s, size_t i) {
  const Utf8Unit u = decode_utf8_unit(s, i);
  return u.kind == Utf8Unit::kValid && is_white_space(u.scalar) ? u.length : 0;
}

// Length of the white-space character that ends s, or 0. White-space characters take at most
// three bytes and start with a lead byte, which no ill-formed unit before it can absorb, so
// checking the last one to three bytes agrees with decoding from the front.
size_t white_before_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const size_t j = s.size() - len;
    const auto b = static_cast<uint8_t>(s[j]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const Utf8Unit u = decode_utf8_unit(s, j);
    return u.kind == Utf8Unit::kValid && u.length == len && is_white_space(u.scalar) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const size_t n = white_before_end(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const Utf8Unit u = decode_utf8_unit(s, i);
    const bool white = u.kind == Utf8Unit::kValid && is_white_space(u.scalar);
    if (white && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!white && !in_word) {
      start = i;
      in_word = true;
    }
    i += u.length;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

}  // namespace text
