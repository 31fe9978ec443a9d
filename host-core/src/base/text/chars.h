// Counting and cutting text by Unicode scalar values, UTF-16 code units or bytes.
//
// Text limits in this system count characters (Unicode scalar values), not bytes, unless a
// caller says otherwise. Ill-formed input is counted by the units of utf8.h: each ill-formed
// unit counts as one character (it would become one U+FFFD) and is never split.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Number of characters.
size_t char_count(std::string_view s);

// Number of UTF-16 code units the text needs (a character above U+FFFF counts two; an
// ill-formed unit counts one, as U+FFFD).
size_t utf16_length(std::string_view s);

// Byte length of the first `n` characters (the whole text when it has fewer).
size_t char_prefix_bytes(std::string_view s, size_t n);

// The first `n` characters. The text was cut exactly when the result is shorter than `s`.
std::string_view clip_chars(std::string_view s, size_t n);

// True when byte offset `i` starts a unit (or is the end of the text): cutting there splits
// no character.
bool is_char_boundary(std::string_view s, size_t i);

// The largest boundary not above `i` (offsets past the end give the text's length).
size_t floor_char_boundary(std::string_view s, size_t i);

// The longest prefix of at most `max_bytes` bytes that ends on a boundary.
std::string_view clip_bytes(std::string_view s, size_t max_bytes);

}  // namespace text
