#include "text/utf8.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

namespace text {
namespace {

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Unit decode_utf8_unit(std::string_view s, size_t pos) {
  Utf8Unit u;
  if (pos >= s.size()) return u;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  const size_t avail = s.size() - pos;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    u.scalar = b0;
    u.length = 1;
    return u;
  }
  // Expected total length and the allowed range of the second byte (the later bytes are
  // always 80..BF); this is the table of well-formed sequences.
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    u.scalar = kReplacementChar;
    u.length = 1;
    u.kind = Utf8Unit::kInvalid;
    return u;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) {
      u.scalar = kReplacementChar;
      u.length = static_cast<uint8_t>(i);
      u.kind = Utf8Unit::kIncomplete;
      return u;
    }
    const uint8_t b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      u.scalar = kReplacementChar;
      u.length = static_cast<uint8_t>(i);
      u.kind = Utf8Unit::kInvalid;
      return u;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  u.scalar = cp;
  u.length = static_cast<uint8_t>(need);
  return u;
}

std::optional<size_t> first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  // Plain ASCII is by far the common case: check eight bytes at a time.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size()) {
    // Runs of ASCII, the bulk of most texts, are skipped eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = decode_utf8_unit(s, i);
    if (u.kind != Utf8Unit::kValid) return i;
    i += u.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

Status check_utf8(std::string_view s) {
  if (auto bad = first_invalid_utf8(s)) {
    return fail_text(fmt::format("invalid UTF-8 at byte offset {}", *bad));
  }
  return {};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  auto bad = first_invalid_utf8(bytes);
  if (!bad) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, *bad));
  size_t i = *bad;
  while (i < bytes.size()) {
    const Utf8Unit u = decode_utf8_unit(bytes, i);
    if (u.kind == Utf8Unit::kValid) {
      out.append(bytes.substr(i, u.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += u.length;
  }
  return out;
}

}  // namespace text
