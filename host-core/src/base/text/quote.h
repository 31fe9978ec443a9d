// Quoting a text between double quotation marks, by the rules of the format it goes into.
//
// Every style escapes the quotation mark and the reverse solidus as \" and \\, and writes
// \n, \r and \t for those three controls. Beyond that:
//   * kJson: the rules of json/writer.h: \b and \f as short forms, the other controls below
//     U+0020 as \u00xx (lower-case hex); DEL and valid non-ASCII raw; each maximal invalid
//     UTF-8 subpart replaced by U+FFFD.
//   * kCurlConfig: a value in a curl configuration file: \v as a short form, every other byte
//     raw (curl's reader knows no other escape: it would read \b as a plain "b").
//   * kMessage: a value shown inside a message: the other controls below U+0020 and DEL as
//     \u{x} (lower-case hex without leading zeros, e.g. \u{0}, \u{1b}, \u{7f}); every other
//     byte raw, invalid UTF-8 included.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class QuoteStyle { kJson, kCurlConfig, kMessage };

// Appends `s` with its quotation marks, escaped in `style`.
void append_quoted(std::string& out, std::string_view s, QuoteStyle style);

}  // namespace text
