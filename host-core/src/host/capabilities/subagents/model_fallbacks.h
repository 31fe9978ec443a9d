// The fallback models of a subagent: the provider/model pins tried, in order, when its own
// model is unavailable.
//
// In a document the list is one front-matter key, spelt with any letter case and with or without
// blanks, hyphens and underscores (fallbackModels, fallback_models, Fallback-Models, ...), given
// inline (`fallbackModels: [a/b, "c/d"]`, brackets and quotation marks optional) or as a block of
// `- a/b` lines, indented or not, under the key with an empty value. A later key replaces an
// earlier one's items. The general front-matter reader keeps single-line values only, so the
// list is read here from the raw text.
//
// Every entry must be writable back into the bracketed, comma-separated line the host writes:
// no quotation marks, commas or brackets, no control characters, and in provider/model form.
//
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace user_subagents::model_fallbacks {

// The list named in the document's front matter, normalised. The text must start with a line
// of exactly three hyphens (a byte order mark before it gives the empty list); reading stops at
// the next such line or at the end of the text. Fails with normalize's errors: one bad entry
// makes the whole document unusable as a subagent.
Result<std::vector<std::string>> parse(std::string_view document);

// Each entry trimmed and checked in order, stopping at the first fault:
//   SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins
//       (empty after trimming, or holding U+0000..U+001F or U+007F..U+009F)
//   SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter     (" ' , [ ])
//   SUBAGENT_INVALID: `model` must be written as provider/model
// Entries equal byte for byte to an earlier one are dropped; the order is kept.
Result<std::vector<std::string>> normalize(const std::vector<std::string>& entries);

// Trimmed, every leading and trailing " and ' removed (in any mix), trimmed again.
std::string unquote(std::string_view text);

// True when the text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_char(std::string_view text);

}  // namespace user_subagents::model_fallbacks
