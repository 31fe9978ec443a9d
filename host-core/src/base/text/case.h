// Letter case: full Unicode lower-casing (ICU, language-neutral) and ASCII-only helpers.
//
// `to_lower` applies the full, context-sensitive lower-case mapping of the root locale: one
// character may become several (U+0130 becomes "i" + U+0307) and capital sigma becomes final
// sigma (U+03C2) at the end of a word, small sigma (U+03C3) elsewhere. It is what the system
// means by "lower-cased" when comparing names, keys and ids. Ill-formed UTF-8 units are
// replaced by U+FFFD in the result.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string to_lower(std::string_view s);

// Only A-Z and a-z change; every other byte is kept.
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// Equal byte length and equal bytes after mapping A-Z onto a-z.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Byte-wise order of the two texts after mapping A-Z onto a-z (a prefix sorts first):
// negative, zero or positive.
int compare_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace text
