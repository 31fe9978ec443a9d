// UTF-8 and UTF-16 conversions for the add-on: Node hands texts over as UTF-8, the desktop holds
// them as UTF-16, and lengths and cuts are counted in UTF-16 code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tactile {

// Decodes UTF-8; each ill-formed sequence becomes U+FFFD (one per maximal subpart).
std::u16string Utf8ToUtf16(std::string_view utf8);

// Encodes UTF-16 as UTF-8. A lone surrogate is written as its own three-byte form, which is not
// valid UTF-8: the JSON writer then refuses the text instead of silently changing it.
std::string Utf16ToUtf8(std::u16string_view utf16);

// As Utf16ToUtf8, but a lone surrogate becomes U+FFFD (for logs and other best-effort output).
std::string Utf16ToUtf8Lossy(std::u16string_view utf16);

// The first `max_units` code units of `text`; when the cut falls between the two halves of a
// surrogate pair the lone high half is dropped too, so the result never ends inside a pair.
std::u16string CutUnits(std::u16string_view text, std::size_t max_units);

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Lower-cases a UTF-16 text for matching against ASCII names: A-Z, and the Kelvin sign, whose
// lower-case form is the letter k; every other unit is kept.
std::u16string LowerForMatch(std::u16string_view text);

}  // namespace tactile
