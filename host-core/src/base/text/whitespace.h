// Unicode White_Space: classification, trimming and splitting.
//
// White space is exactly the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. U+FEFF (the byte
// order mark) and U+200B are not white space. The set is stable across Unicode versions, so
// it is an own table rather than a library lookup. Ill-formed bytes are never white space.
//
// Results are views into the argument. All functions are pure and safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace text {

bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing but white space remains after trimming (the empty text is blank).
bool is_blank(std::string_view s);

// The non-empty pieces between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace text
