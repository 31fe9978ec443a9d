// A provider's model bindings as its configuration document stores them (member `models`):
// decoding with a per-entry report of what could not be read, the single legacy binding that
// stands in when none is usable, normalisation, writing them back, the document's thinking-level
// override, and the check that refuses to replace stored bindings that cannot all be read.
//
// Reading never fails: an unreadable document or entry is logged as a warning (fields
// provider_id, index, reason) and the reader falls back to the legacy binding. Only writing
// (config_with_model_bindings) and the update check fail.
//
// The read-backs have a text form and a form over a ParsedConfig (providers/parsed_config.h)
// with identical results, so a row mapped through several read-backs is parsed once.
//
// All functions are pure apart from the warnings, and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "providers/parsed_config.h"
#include "providers/records.h"

namespace providers::catalog {

using model::ModelBinding;

inline constexpr uint32_t kDefaultContextWindow = 128000;
inline constexpr uint32_t kDefaultMaxTokens = 8192;

// An entry of the `models` array that could not be read.
struct BindingIssue {
  size_t index = 0;  // 0-based position in the array
  std::string message;

  bool operator==(const BindingIssue&) const = default;
};

// What decoding the `models` member of a document found.
namespace stored {
struct Missing {  // a JSON object without `models`
  bool operator==(const Missing&) const = default;
};
struct Invalid {  // "config_json is not valid JSON: ..." or "config_json root must be an object"
  std::string message;
  bool operator==(const Invalid&) const = default;
};
struct NotArray {  // `models` exists but is not an array (null included)
  bool operator==(const NotArray&) const = default;
};
struct Decoded {
  std::vector<ModelBinding> bindings;  // the readable entries in document order, as read
  std::vector<BindingIssue> issues;    // the others, in index order
  bool operator==(const Decoded&) const = default;
};
}  // namespace stored
using StoredModelBindings =
    std::variant<stored::Missing, stored::Invalid, stored::NotArray, stored::Decoded>;

// Reads each entry as a ModelBinding; an entry that fails to read, or whose id is blank
// ("model binding id must be a non-empty string"), becomes an issue. Nothing is normalised.
StoredModelBindings decode_stored_models(std::string_view doc);
StoredModelBindings decode_stored_models(const ParsedConfig& doc);

// The binding that stands for a provider without usable bindings: the trimmed default model id
// with context window 128000, 8192 output tokens and nothing else. Empty when the id is absent
// or blank.
std::vector<ModelBinding> legacy_model_binding(std::optional<std::string_view> default_model_id);

// The bindings a provider shows: the decoded bindings, normalised; when none remain (or the
// document has none, or cannot be read) the legacy binding of the default model id, which is
// the argument or, when that is absent, the document's root string member `modelId`.
// `provider_id` only labels the warnings.
std::vector<ModelBinding> config_model_bindings(std::string_view doc,
                                                std::optional<std::string_view> default_model_id,
                                                std::string_view provider_id);
std::vector<ModelBinding> config_model_bindings(const ParsedConfig& doc,
                                                std::optional<std::string_view> default_model_id,
                                                std::string_view provider_id);

// Normalises each binding and drops those whose trimmed id is empty; order kept, equal ids not
// merged. Per binding: id trimmed; thinking levels through the validation normaliser (L);
// thinkingProtocol kept only when exactly "adaptive" or "legacy"; the default level (trimmed)
// kept when it is in L, "omit" kept when L holds a level other than "off", otherwise the first
// of L, or none when L is empty; alias trimmed, none when empty; the five sources through
// normalize_model_limit_source; a context window of 0 becomes 128000 and 0 output tokens 8192;
// the capability flags unchanged.
std::vector<ModelBinding> normalize_model_bindings(std::vector<ModelBinding> bindings);
ModelBinding normalize_model_binding(ModelBinding b);

// Trimmed and ASCII lower-cased; kept only when "user" or "catalog".
std::optional<std::string> normalize_model_limit_source(std::optional<std::string_view> source);

// The document with `models` replaced by the normalised bindings (an empty list stores an empty
// array), every other member kept. Fails as the document reader does:
// "provider config_json is invalid: ..." or "provider config_json must be a JSON object".
Result<std::string> config_with_model_bindings(std::string_view doc,
                                               const std::vector<ModelBinding>& bindings);

// The string elements of `compatibility.supportedThinkingLevels`, normalised; none when the
// document cannot be read, the member is not an array, or no level survives.
std::optional<std::vector<std::string>> config_thinking_levels_override(std::string_view doc);
std::optional<std::vector<std::string>> config_thinking_levels_override(const ParsedConfig& doc);

// Succeeds when the stored document has no `models` or every entry reads. Otherwise fails with
// "MODEL_BINDINGS_DEGRADED: " and the invalid-document message, "config_json.models is not an
// array", or "index <i>: <message>" for each issue joined by "; ".
Status ensure_model_bindings_update_safe(std::string_view doc);

}  // namespace providers::catalog
