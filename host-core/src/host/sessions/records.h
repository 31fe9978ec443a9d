// The message and session model the desktop sees: `UiMessage` with its parts (`MessageAttachment`,
// `SkillMention`, `MessageUsage`) and `SessionDetail` (a summary with a window of messages). The
// summary itself, `SessionSummary`, lives with session search (transcripts/session_summary.h).
//
// JSON form. Every record is written as a generic JSON object, so its keys (and those of any
// value nested in it) reach the desktop in ascending byte order. Fields that may be absent are
// left out while absent and never written as null; a JSON-valued field that holds null is present
// and written as null. Integer fields are written as JSON integers.
//
// Reading (request parameters only). The strict record reader applies (json/reader.h): exact
// keys, unknown keys skipped, a repeated known key refused, null read as absent for fields that
// may be absent, and a type error for null in a required or defaulted field. Integers must be
// JSON integers in range: 12.5, 1e2 and "12" are refused, and so is a negative count of type u64
// (`SkillMention`). `UiMessage`, `MessageAttachment` and `SkillMention` also read from a JSON
// array holding their fields in declared order; `UiMessage` may leave out its last two fields
// (`hostedSearch`, `modelSystem`), so it takes 32 to 34 elements; the others need every element.
// `MessageUsage` reads only from an object and keeps every key it does not know, with its value,
// to be written back at its own top level. Texts of failures are the reader's: "missing field
// `createdAt`", "invalid type: map, expected a sequence", "invalid length 31, expected struct
// UiMessage with 34 elements", "invalid length 35, expected fewer elements in array", ...
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "transcripts/records.h"
#include "transcripts/session_summary.h"
#include "sessions/plans/model.h"

namespace sessions {

// A skill mentioned in a user message, with the span of the mention as the desktop counts it.
struct SkillMention {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string id;

  bool operator==(const SkillMention&) const = default;
};

// A file or text attached to a message; `ref` and `inlinePath` pass through unchanged.
struct MessageAttachment {
  std::string kind;
  std::string name;
  std::string ref;
  std::optional<std::string> mime_type{};  // "mimeType"
  std::optional<int64_t> size{};
  std::optional<std::string> text{};
  std::optional<std::string> inline_path{};  // "inlinePath"

  bool operator==(const MessageAttachment&) const = default;
};

// Token usage of a reply. `extra` holds every further key of the usage object, kept whole.
struct MessageUsage {
  int64_t input_tokens = 0;                   // "inputTokens"
  int64_t output_tokens = 0;                  // "outputTokens"
  std::optional<int64_t> cache_read_tokens;   // "cacheReadTokens"
  std::optional<int64_t> cache_write_tokens;  // "cacheWriteTokens"
  std::optional<int64_t> reasoning_tokens;    // "reasoningTokens"
  int64_t total_tokens = 0;                   // "totalTokens"
  std::map<std::string, json::Value> extra;

  bool operator==(const MessageUsage&) const = default;
};

// One message as the desktop shows it: 34 fields in declared order (the positional form's
// order). `id`, `role`, `content` and `createdAt` are always there; the rest may be absent.
struct UiMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> command;
  std::optional<std::vector<SkillMention>> skill_mentions;  // "skillMentions"
  std::optional<json::Value> session_message;               // "sessionMessage"
  std::optional<json::Value> voice_origin;                  // "voiceOrigin"
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<bool> steering;
  std::string created_at;  // "createdAt"
  std::optional<std::string> thinking;
  std::optional<std::string> status;
  std::optional<std::string> model_id;     // "modelId"
  std::optional<std::string> provider_id;  // "providerId"
  std::optional<MessageUsage> usage;
  std::optional<int64_t> response_duration_ms;    // "responseDurationMs"
  std::optional<int64_t> response_output_tokens;  // "responseOutputTokens"
  std::optional<json::Value> error;
  std::optional<std::string> revision_root_id;            // "revisionRootId"
  std::optional<int64_t> revision_count;                  // "revisionCount"
  std::optional<int64_t> active_revision;                 // "activeRevision"
  std::optional<std::string> tool_name;                   // "toolName"
  std::optional<std::string> tool_call_id;                // "toolCallId"
  std::optional<std::string> tool_status;                 // "toolStatus"
  std::optional<json::Value> tool_args;                   // "toolArgs"
  std::optional<json::Value> tool_result;                 // "toolResult"
  std::optional<std::string> tool_completed_at;           // "toolCompletedAt"
  std::optional<int64_t> tool_duration_ms;                // "toolDurationMs"
  std::optional<bool> is_error;                           // "isError"
  std::optional<std::string> parent_tool_call_id;         // "parentToolCallId"
  std::optional<std::string> nested_parent_tool_call_id;  // "nestedParentToolCallId"
  std::optional<std::string> agent_name;                  // "agentName"
  std::optional<json::Value> hosted_search;               // "hostedSearch"
  std::optional<json::Value> model_system;                // "modelSystem"

  bool operator==(const UiMessage&) const = default;
};

// One session with a window of its messages. Never read from JSON.
struct SessionDetail {
  SessionSummary summary;  // written as twelve keys of the detail object itself
  std::vector<UiMessage> messages;
  std::vector<plans::model::PlanHistoryEntry> plan_history;  // "planHistory", when not empty
  std::optional<UiMessage> navigation_parent;                // "navigationParent"
  std::optional<int64_t> message_start;                      // "messageStart"
  std::optional<int64_t> message_end;                        // "messageEnd"
  std::optional<bool> has_more_after;                        // "hasMoreAfter"
  std::optional<bool> has_more_before;                       // "hasMoreBefore"
  std::optional<transcripts::CompactionRecord> compaction;   // the last of `compactions`
  std::vector<transcripts::CompactionRecord> compactions;    // when not empty

  bool operator==(const SessionDetail&) const = default;
};

// ---- Writers (never fail).
json::Value to_json(const SkillMention& m);
json::Value to_json(const MessageAttachment& a);
json::Value to_json(const MessageUsage& u);
json::Value to_json(const UiMessage& m);
json::Value to_json(const SessionDetail& d);
json::Value skill_mentions_to_json(const std::vector<SkillMention>& list);

// ---- Record field lists for the strict reader (found by argument-dependent lookup).
const json::RecordFields<SkillMention>& json_record_fields(const SkillMention*);
const json::RecordFields<MessageAttachment>& json_record_fields(const MessageAttachment*);
const json::RecordFields<UiMessage>& json_record_fields(const UiMessage*);

// ---- Readers from a parsed value (request parameters, stored metadata).
Result<UiMessage> read_ui_message(const json::Value& v);
// A JSON array of messages; the first failing element fails the list ("a sequence" otherwise).
Result<std::vector<UiMessage>> read_ui_messages(const json::Value& v);
Result<SessionSummary> read_session_summary(const json::Value& v);
Result<MessageUsage> read_message_usage(const json::Value& v);
Result<std::vector<SkillMention>> read_skill_mentions(const json::Value& v);

}  // namespace sessions

namespace json {
// `MessageUsage` has its own reader: an object only, unknown keys kept in `extra`.
template <>
struct ValueReader<sessions::MessageUsage> {
  static Status read(Input& in, sessions::MessageUsage& v);
};
}  // namespace json
