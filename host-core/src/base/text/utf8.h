// UTF-8 decoding: validation, stepping through characters, lossy conversion.
//
// Ill-formed input is split into "units" the way the Unicode standard's maximal-subpart rule
// does: a well-formed character is one unit; otherwise the longest prefix of a well-formed
// sequence starting at the current byte (at least one byte) is one unit, and decodes to one
// U+FFFD. Every function below that counts, cuts or replaces uses these same units, so a text
// behaves identically whether it is first converted with `to_utf8_lossy` or not.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded unit of a byte string.
struct Utf8Unit {
  enum Kind : uint8_t {
    kValid,       // a well-formed character; `scalar` holds it
    kInvalid,     // a maximal subpart that cannot be completed; `scalar` is U+FFFD
    kIncomplete,  // a well-formed prefix cut off by the end of the input; `scalar` is U+FFFD
  };
  char32_t scalar = 0;
  uint8_t length = 0;  // bytes consumed, 1..4 (0 only at the end of the input)
  Kind kind = kValid;
};

// Decodes the unit that starts at byte `pos` of `s`. At or past the end: length 0.
Utf8Unit decode_utf8_unit(std::string_view s, size_t pos);

// Offset of the first byte of the first ill-formed unit (an incomplete trailing sequence
// included), or none when the whole text is valid UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Success for valid UTF-8; otherwise "invalid UTF-8 at byte offset N".
Status check_utf8(std::string_view s);

// Replaces every ill-formed unit by U+FFFD (EF BF BD); valid text comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value. Surrogates and values above U+10FFFF are written
// as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

}  // namespace text
