// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks), strict.
//
// Decoding accepts only the canonical form that `base64_encode` produces: a length that is a
// multiple of four, padding exactly where needed (never missing, never extra), zero bits in
// the unused low bits of the last character, and nothing outside the alphabet (no white
// space, no URL-safe "-" or "_"). Callers that accept surrounding white space trim first.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace text {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or an error naming the fault and, where there is one, the byte offset:
// "invalid Base64 length N", "invalid Base64 character at offset N",
// "invalid Base64 padding at offset N", "non-canonical Base64: unused bits set at offset N".
Result<std::string> base64_decode(std::string_view text);

}  // namespace text
