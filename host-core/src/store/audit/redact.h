// Redaction of audit payloads before they are stored (the table is written by db/audit_log.h).
//
// Redaction masks values under sensitive key names, secrets inside free text (URL credentials,
// Bearer/Basic credentials, secret key-value pairs, vendor access tokens), replaces local paths
// by placeholders, and cuts deep or large structures down. A payload whose redacted JSON text is
// still longer than 8192 bytes is stored as a small summary record instead.
//
// Thread safety: the redaction functions are pure and safe from any thread (the compiled
// patterns are built once and then shared read-only).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace audit {

// Largest stored payload text in bytes; anything longer becomes the summary record.
inline constexpr size_t kMaxPayloadBytes = 8192;

// The redacted form of a JSON value found at nesting `depth` (the payload itself is depth 0).
// Never fails.
nlohmann::json redact_value_internal(nlohmann::json value, uint32_t depth);

// The redacted form of a text: the five replacements, then the 2048-character cut.
std::string redact_string(std::string_view text);

// The redacted form of a text that holds a path: "<home>" for the user's home folder (and as
// the prefix of paths below it), "<local-path>" for other absolute paths, else
// `redact_string`. The home folder is $HOME, else the password database's entry.
std::string redact_path(std::string_view path);
// The same with the home folder given (none: unknown).
std::string redact_path(std::string_view path, std::optional<std::string_view> home);

// The summary record stored in place of a payload whose redacted text has `text_bytes` bytes.
nlohmann::json summary_record(const nlohmann::json& redacted, size_t text_bytes);

}  // namespace audit
