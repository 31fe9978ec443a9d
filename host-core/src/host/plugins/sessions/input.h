// Input of the plug-in session service: the error texts, the check of whole params, the rules
// for texts, timestamps and the source label, the message record a plug-in sends, and the
// conversion of one session object into a prepared import ready to be written.
//
// Error texts: "<CODE>: <message>" with CODE one of INVALID_PARAMS (missing, mistyped or
// malformed value), LIMIT_EXCEEDED (size, count, length, depth, range), NOT_FOUND (project or
// session missing or not the plug-in's), CONFLICT (external id repeated or already imported).
// Database failures pass through with their own text. Every "characters" limit counts Unicode
// scalar values.
//
// Nothing here writes; prepare_import reads only the project table (Database::project_path).
//
// Thread safety: pure functions, apart from prepare_import, which uses the database's one
// connection and so runs under the application state lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "sessions/records.h"
#include "transcripts/records.h"

namespace plugin_sessions {

inline constexpr size_t kMaxPayloadBytes = 33'554'432;  // 32 MiB of compact JSON
inline constexpr size_t kMaxDepth = 8;
inline constexpr size_t kMaxMessages = 2000;
inline constexpr size_t kMaxContentBytes = 524'288;    // 512 KiB
inline constexpr size_t kMaxToolValueBytes = 262'144;  // 256 KiB

Error invalid(std::string_view message);     // "INVALID_PARAMS: …"
Error limit(std::string_view message);       // "LIMIT_EXCEEDED: …"
Error not_found(std::string_view message);   // "NOT_FOUND: …"
Error code_error(std::string_view message);  // "CONFLICT: …"

// The member of an object, or null when `v` is not an object or has no such key.
const json::Value* member(const json::Value& v, std::string_view key);

// Depth of a value: 1 for a scalar and an empty container, else 1 + the deepest member.
size_t json_depth(const json::Value& v);
// At most 32 MiB as compact JSON ("payload exceeds 32 MiB"), depth at most 8 ("JSON depth
// exceeds 8"). Runs on values as sent, before reserved keys are removed.
Status validate_payload(const json::Value& v);

size_t chars(std::string_view s);

// The string value trimmed of Unicode white space (missing or not a string: empty text).
// Empty: "{field} must not be empty"; longer than `max`: "{field} exceeds {max} characters".
Result<std::string> required_text(const json::Value* value, std::string_view field, size_t max);
Result<std::string> required_text(const std::optional<std::string>& value, std::string_view field,
                                  size_t max);
// Not trimmed, empty allowed; only the length is checked.
Result<std::optional<std::string>> optional_text(std::optional<std::string> value,
                                                 std::string_view field, size_t max);

struct Timestamp {
  std::string text;  // as sent
  int64_t ms = 0;    // whole seconds * 1000 + the fraction's milliseconds
};
// RFC 3339 with an offset, no white space at the ends: else "{field} must be RFC3339".
Result<Timestamp> strict_timestamp(std::string_view text, std::string_view field);

// `sourceLabel` of the params: absent is none; else a string of at most 200 characters.
Result<std::optional<std::string>> parse_source_label(const json::Value& params);

// Removes, in place and at every depth (inside arrays too), object keys that begin with
// "__tarn" or "tarnDesktop.": they are the host's own.
void scrub_host_reserved(json::Value& v);
// A cleaned copy, at most 256 KiB as compact JSON ("{field} exceeds 256 KiB").
Result<json::Value> validate_json_value(const json::Value& v, std::string_view field);

// One message as a plug-in sends it: an object, or an array of the ten values in this order;
// null counts as absent for every optional key.
struct PluginMessageInput {
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_status;
  std::optional<json::Value> tool_args;
  std::optional<json::Value> tool_result;
};
const json::RecordFields<PluginMessageInput>& json_record_fields(const PluginMessageInput*);

// Tool-call ids of one session: the id as sent (trimmed) -> the new id that replaces it.
using ToolCallMap = std::map<std::string, std::string, std::less<>>;

// Checks one message and builds the message to store. `previous_ms` is the time of the message
// before (none for the first) and becomes this message's time.
Result<sessions::UiMessage> parse_message(const PluginMessageInput& input,
                                          std::optional<int64_t>& previous_ms,
                                          ToolCallMap& tool_calls);

struct PreparedImport {
  std::optional<int64_t> project_id;
  std::string session_id;
  std::string title;        // trimmed
  std::string external_id;  // trimmed
  std::string created_at;   // as sent: the transcript header keeps it
  std::vector<transcripts::MessageRecord> records;
  std::vector<std::optional<std::string>> index_texts;
  std::string origin_json;  // {"modelId","projectPath","providerId"}, null where not given
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};

// Validates one session object in a fixed order and converts it; the first failure wins.
Result<PreparedImport> prepare_import(db::model::Database& db, const json::Value& session,
                                      std::string session_id);

}  // namespace plugin_sessions
