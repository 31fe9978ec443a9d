// The session record the desktop sees in lists and search hits, read from a row of the summary
// query, and the index text of a transcript message.
//
// The summary query selects, in this order: s.id, s.title, s.last_seq, p.path, s.model_id,
// s.provider_id, s.mode, s.thinking_level, s.permission_mode, s.updated_at, s.created_at (both
// milliseconds), and a boolean column named `scheduled_run`; a query may add columns after
// these (session search adds p.name, the match count and metadata_match).
//
// The definitions are compiled with session search (session_search_sessions.cpp), which sits
// below the session subsystem in the link order and needs both.
//
// Thread safety: pure functions on values; a row is read by the thread that holds its
// connection.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/statement.h"
#include "error.h"
#include "transcripts/records.h"

namespace sessions {

// All twelve fields of a session summary (start-up's `SessionSummary` carries only the id).
struct SessionSummaryRecord {
  std::string id;
  std::string title;
  int64_t message_count = 0;                // "messageCount", from last_seq
  std::optional<std::string> project_path;  // "projectPath", null without a project
  std::optional<std::string> model_id;      // "modelId"
  std::optional<std::string> provider_id;   // "providerId"
  std::string mode;
  std::string thinking_level = "off";       // "thinkingLevel"
  std::string permission_mode = "inherit";  // "permissionMode"
  std::string updated_at;                   // "updatedAt", RFC 3339 with milliseconds and Z
  std::string created_at;                   // "createdAt"
  bool scheduled_run = false;               // "scheduledRun"

  bool operator==(const SessionSummaryRecord&) const = default;
};

// One row of the summary query as a record. A column of the wrong type fails with the
// statement's column error ("Invalid column type ...").
Result<SessionSummaryRecord> summary_from_row(const db::Statement& row);

// The JSON object of a summary: all twelve keys always present, absent values as null.
nlohmann::json summary_to_json(const SessionSummaryRecord& s);

// The searchable text of a message: none for role "tool"; otherwise the `text` strings of the
// "text" blocks, in order and without separator; none when `blocks` is not an array or the
// result is empty.
std::optional<std::string> record_index_text(const transcripts::MessageRecord& record);

}  // namespace sessions
