#include "text/quote.h"

#include <array>
#include <cstring>

#include "text/utf8.h"

namespace text {
namespace {

constexpr char kQuoteHex[] = "0123456789abcdef";

// Whether a byte needs more than a plain copy in `style`. Non-ASCII bytes count for kJson,
// whose writer checks them for valid UTF-8.
constexpr bool is_special(QuoteStyle style, unsigned c) {
  if (c == '"' || c == '\\') return true;
  switch (style) {
    case QuoteStyle::kJson:
      return c < 0x20 || c >= 0x80;
    case QuoteStyle::kCurlConfig:
      return c == '\n' || c == '\r' || c == '\t' || c == '\v';
    case QuoteStyle::kMessage:
      return c < 0x20 || c == 0x7F;
  }
  return false;
}

template <QuoteStyle S>
constexpr std::array<bool, 256> kQuoteSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = is_special(S, c);
  return t;
}();

// The short escape of an ASCII byte in `style`; empty when it has none.
constexpr std::string_view short_escape(QuoteStyle style, unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return style == QuoteStyle::kJson ? "\\b" : "";
    case '\f':
      return style == QuoteStyle::kJson ? "\\f" : "";
    case '\v':
      return style == QuoteStyle::kCurlConfig ? "\\v" : "";
    default:
      return {};
  }
}

// Writes the special byte at s[i] (with what follows it, for a UTF-8 sequence) and returns
// the number of bytes it took.
template <QuoteStyle S>
size_t append_special(std::string& out, std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if constexpr (S == QuoteStyle::kJson) {
    if (c >= 0x80) {
      const Utf8Unit unit = decode_utf8_unit(s, i);
      if (unit.kind == Utf8Unit::kValid) {
        out.append(s.data() + i, unit.length);
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each maximal invalid subpart
      }
      return unit.length ? unit.length : 1;
    }
  }
  if (const std::string_view e = short_escape(S, c); !e.empty()) {
    out += e;
  } else if constexpr (S == QuoteStyle::kJson) {
    const char esc[6] = {'\\', 'u', '0', '0', kQuoteHex[c >> 4], kQuoteHex[c & 0xF]};
    out.append(esc, 6);
  } else {
    // kMessage; every special byte of kCurlConfig has a short escape.
    out += "\\u{";
    if (c >= 0x10) out += kQuoteHex[c >> 4];
    out += kQuoteHex[c & 0xF];
    out += '}';
  }
  return 1;
}

template <QuoteStyle S>
void append_quoted_as(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && !kQuoteSpecial<S>[static_cast<unsigned char>(s[i])]) ++i;
  if (i == n) {
    // Most texts (keys, names, identifiers) have nothing to escape: copy them with their
    // quotes in one step.
    const size_t at = out.size();
    out.resize(at + n + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (n != 0) std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    return;
  }
  out.push_back('"');
  out.append(s.data(), i);
  while (i < n) {
    size_t run = i;
    while (run < n && !kQuoteSpecial<S>[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i < n) i += append_special<S>(out, s, i);
  }
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
  switch (style) {
    case QuoteStyle::kJson:
      return append_quoted_as<QuoteStyle::kJson>(out, s);
    case QuoteStyle::kCurlConfig:
      return append_quoted_as<QuoteStyle::kCurlConfig>(out, s);
    case QuoteStyle::kMessage:
      return append_quoted_as<QuoteStyle::kMessage>(out, s);
  }
}

}  // namespace text
