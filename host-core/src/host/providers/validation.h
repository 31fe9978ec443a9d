// Which provider settings the host accepts, and how they are normalised: extra request headers,
// model aliases, thinking levels, and the numeric limits read back from a configuration
// document.
//
// Two strengths: input from a caller is refused with an error text (normalize_headers_input,
// validate_model_aliases), while what is already stored or arrives by synchronisation is
// cleaned silently (storable_headers, normalize_thinking_levels, the limit readers).
//
// Two trim sets:
//   * the header set (is_header_trim): U+0009..U+000D, U+0020, U+00A0, U+1680, U+2000..U+200A,
//     U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (the byte-order mark), but not U+0085;
//   * Unicode White_Space (text/whitespace.h), with U+0085 and without U+FEFF: for aliases,
//     thinking levels and model ids.
//
// Every failure text begins with its code word: "HEADERS_INVALID: ..." for headers,
// "MODEL_ALIAS_TOO_LONG: ..." for aliases. Nothing here logs a header value.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "providers/parsed_config.h"
#include "providers/records.h"

namespace providers::validation {

using model::HeaderMap;

inline constexpr size_t kMaxHeaderNameBytes = 256;
inline constexpr size_t kMaxHeaderValueBytes = 4096;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxAliasChars = 60;

// The thinking levels a provider or model may offer, exact and case-sensitive.
inline constexpr std::string_view kThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                       "high", "xhigh",   "max"};

bool is_header_trim(char32_t c);
// The text without header-trim characters at either end (a view into the argument).
std::string_view trim_header(std::string_view s);

// Folds full-width forms character by character: U+FF01..U+FF5E become U+0021..U+007E and
// U+3000 becomes a blank; every other character (and any ill-formed byte) is kept.
std::string fold_fullwidth(std::string_view s);

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// One header: trims both with the header set and folds the value, then checks, in order: an
// empty name ("header name is required" unless the value is empty too, which skips it), the
// name's length (256 bytes), the value's length (4096 bytes), CR or LF anywhere, the name's
// characters (ASCII letter or digit first, then letters, digits and '-'), the reserved names
// (after ASCII lower-casing), the value's characters (tab, U+0020..U+007E, U+0080..U+00FF).
// An empty value then skips the header (nullopt); otherwise the trimmed name in its own letter
// case and the trimmed, folded value.
Result<std::optional<Header>> normalize_one_header(std::string_view name, std::string_view value);

// Headers from a caller: in name order, the first failing header fails the map; skipped ones
// are dropped; two kept names equal after ASCII lower-casing fail as a duplicate naming the
// later one; more than 32 kept headers fail. Kept names keep their letter case.
Result<HeaderMap> normalize_headers_input(const HeaderMap& headers);

// Headers already stored or synchronised: failing and skipped headers are dropped silently;
// of names equal after ASCII lower-casing the later one (in byte order of the given names)
// wins, name and value; then the first 32 by lower-cased name are kept. Never fails.
HeaderMap storable_headers(const HeaderMap& headers);

// Fails with "MODEL_ALIAS_TOO_LONG: alias for model \"<id>\" exceeds 60 characters" for the
// first binding, in list order, whose alias trimmed of white space has more than 60 characters
// (Unicode scalar values). Bindings without an alias pass; nothing is changed.
Status validate_model_aliases(const std::vector<model::ModelBinding>& bindings);

// Each entry trimmed of white space and kept when it is one of kThinkingLevels exactly, once,
// in order of first occurrence. Unknown words, other letter cases and repeats are dropped.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels);
// True when normalize_thinking_levels would return the list unchanged.
bool is_normal_thinking_levels(const std::vector<std::string>& levels);

// The member `name` of the document's `limits` object: for u32 an integer from 1 to
// 4294967295 written without fraction or exponent, for f64 any number. Anything else (text
// that is not JSON, no `limits` object, another value) reads as no value.
std::optional<uint32_t> config_limit_u32(std::string_view doc, std::string_view name);
std::optional<uint32_t> config_limit_u32(const ParsedConfig& doc, std::string_view name);
std::optional<double> config_limit_f64(std::string_view doc, std::string_view name);
std::optional<double> config_limit_f64(const ParsedConfig& doc, std::string_view name);

// A model id as the catalogue compares it: trimmed of white space, fully lower-cased.
std::string fold_model_id(std::string_view id);

// The ids of discovered models to keep cached: each `modelId` trimmed of white space, blank ones
// left out, in the order given, repeats included.
std::vector<std::string> discovered_model_ids(
    const std::vector<model::DiscoveredModelInput>& models);

// The ids of `current` bindings that no binding of `next` names (compared by fold_model_id),
// as `current` gives them (not trimmed), in its order.
std::vector<std::string> dropped_binding_ids(const std::vector<model::ModelBinding>& current,
                                             const std::vector<model::ModelBinding>& next);

}  // namespace providers::validation
