// Transcript records: the values stored in a session's transcript and side files, their
// compact JSON form and the line form of the JSON Lines files.
//
// A line is `{"type":` + the kind word as a JSON string + ("," + the record's own body when it
// has keys) + "}": the record is serialised once and the kind word spliced in front of it, so
// `type` is always the first key. Writers put keys in declared order, leave out absent
// optionals (and `isError` when false, `turns` when empty), escape only the quotation mark, the
// reverse solidus and control characters, and write nested JSON values with ascending keys.
//
// Readers follow the strict record reader's rules (json/reader.h): exact keys, unknown keys
// skipped, a repeated known key rejected, null as absent for optional keys, at most 127 levels
// of nesting, text failures positioned " at line L column C".
//
// Writers refuse a record that nests deeper than the readers accept, so nothing is stored that
// every later read would drop.
//
// Records are plain values; every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace transcripts {

// One stored message of the conversation.
struct MessageRecord {
  std::string id;
  std::string role;
  std::optional<std::string> tool_name;  // "toolName"
  bool is_error = false;                 // "isError", written only when true
  json::Value blocks;                    // required; null is a value of its own
  std::optional<json::Value> meta;       // null counts as absent
  std::string created_at;                // "createdAt"

  bool operator==(const MessageRecord&) const = default;
};

// A context-compaction summary of the conversation up to a message.
struct CompactionRecord {
  std::string id;
  std::string summary;
  std::optional<std::string> first_kept_message_id;  // "firstKeptMessageId"
  std::string through_message_id;                    // "throughMessageId"
  int64_t tokens_before = 0;                         // "tokensBefore"
  std::optional<json::Value> usage;
  std::optional<json::Value> retained_tail;  // "retainedTail"
  std::optional<json::Value> details;
  std::optional<std::string> provider_id;  // "providerId"
  std::optional<std::string> model_id;     // "modelId"
  std::string created_at;                  // "createdAt"

  bool operator==(const CompactionRecord&) const = default;
};

// One stored revision of the conversation following a user message (its root).
struct RevisionRecord {
  std::string root_user_id;    // "rootUserId"
  int64_t revision_index = 0;  // "revisionIndex"
  std::string created_at;
  std::vector<MessageRecord> messages;
  std::map<std::string, std::string> turns;  // message id -> turn id; written only when not empty

  bool operator==(const RevisionRecord&) const = default;
};

// Marks which revision of a root is the live branch.
struct LiveRevisionRecord {
  std::string root_user_id;
  int64_t revision_index = 0;
  std::string created_at;

  bool operator==(const LiveRevisionRecord&) const = default;
};

// The checkpoint of an assistant reply that is still streaming (the whole `.inflight.json`).
struct InflightRecord {
  int64_t schema = 1;
  std::string session_id;              // "sessionId"
  std::optional<std::string> turn_id;  // "turnId", null counts as absent
  std::string saved_at;                // "savedAt"
  MessageRecord message;

  bool operator==(const InflightRecord&) const = default;
};

// Field lists of the strict reader (found by argument-dependent lookup).
const json::RecordFields<MessageRecord>& json_record_fields(const MessageRecord*);
const json::RecordFields<CompactionRecord>& json_record_fields(const CompactionRecord*);
const json::RecordFields<RevisionRecord>& json_record_fields(const RevisionRecord*);
const json::RecordFields<LiveRevisionRecord>& json_record_fields(const LiveRevisionRecord*);
const json::RecordFields<InflightRecord>& json_record_fields(const InflightRecord*);

// ---- Writers: compact JSON text of a record, keys in declared order. Fails when the record
// would nest deeper than the readers accept, or holds text that is not valid UTF-8.
Result<std::string> to_json_text(const MessageRecord& r);
Result<std::string> to_json_text(const CompactionRecord& r);
Result<std::string> to_json_text(const RevisionRecord& r);
Result<std::string> to_json_text(const LiveRevisionRecord& r);
Result<std::string> to_json_text(const InflightRecord& r);

// ---- Lines.
// Splices the kind word in front of an already serialised record. Fails with
// "line body must be an object" unless `body` is at least "{}" in size, starts with "{" and
// ends with "}".
Result<std::string> tag_body(std::string_view kind, std::string_view body);
// The line of a record (no terminating newline).
Result<std::string> tagged(std::string_view kind, const MessageRecord& r);
Result<std::string> tagged(std::string_view kind, const CompactionRecord& r);
Result<std::string> tagged(std::string_view kind, const RevisionRecord& r);
Result<std::string> tagged(std::string_view kind, const LiveRevisionRecord& r);
// The session header line: {"type":"session","schema":1,"sessionId":...,"createdAt":...}.
Result<std::string> header_line(std::string_view session_id, std::string_view created_at);

// ---- Readers: one record from a whole text (the caller trims the line), or the reader's
// rejection message.
Result<MessageRecord> read_message_record(std::string_view text);
Result<CompactionRecord> read_compaction_record(std::string_view text);
Result<RevisionRecord> read_revision_record(std::string_view text);
Result<LiveRevisionRecord> read_live_revision_record(std::string_view text);
Result<InflightRecord> read_inflight_record(std::string_view text);

// ---- Compactions as generic values (the desktop's `compaction` parameter, session details).
// Same rules as the text reader, without position suffixes.
Result<CompactionRecord> compaction_from_json(const json::Value& v);
// An object with the same keys and omissions as the written line.
json::Value compaction_to_json(const CompactionRecord& r);
json::Value compactions_to_json(const std::vector<CompactionRecord>& list);

}  // namespace transcripts
