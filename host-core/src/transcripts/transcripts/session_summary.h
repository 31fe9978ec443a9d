// The session record the desktop sees in lists and search hits, read from a row of the summary
// query, and the index text of a transcript message.
//
// The summary query selects, in this order: s.id, s.title, s.last_seq, p.path, s.model_id,
// s.provider_id, s.mode, s.thinking_level, s.permission_mode, s.updated_at, s.created_at (both
// milliseconds), and a boolean column named `scheduled_run`; a query may add columns after
// these (session search adds p.name, the match count and metadata_match).
//
// The definitions are compiled with session search (search/sessions.cpp), which sits below the
// session subsystem in the link order and needs both. The session subsystem (host/sessions/)
// builds, lists and reads summaries with these.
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
#include "json/reader.h"
#include "transcripts/records.h"

namespace sessions {

// One session as lists show it: twelve fields, in declared order (the order of the positional
// JSON form).
struct SessionSummary {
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

  bool operator==(const SessionSummary&) const = default;
};

// One row of the summary query as a record. A column of the wrong type fails with the
// statement's column error ("Invalid column type ...").
Result<SessionSummary> summary_from_row(const db::Statement& row);

// The JSON object of a summary: all twelve keys always present, absent values as null.
nlohmann::json summary_to_json(const SessionSummary& s);

// Reads a summary from outside (an imported session): an object, or an array of 11 or 12
// elements in declared order (`scheduledRun` may be left out). `messageCount`, `thinkingLevel`,
// `permissionMode` and `scheduledRun` take their defaults (0, "off", "inherit", false) only
// when missing; null there is a type error. `projectPath`, `modelId` and `providerId` read
// null as absent. Failures carry the strict reader's texts ("missing field `createdAt`",
// "invalid length 10, expected struct SessionSummary with 12 elements", ...).
const json::RecordFields<SessionSummary>& json_record_fields(const SessionSummary*);

// The searchable text of a message: none for role "tool"; otherwise the `text` strings of the
// "text" blocks, in order and without separator; none when `blocks` is not an array or the
// result is empty.
std::optional<std::string> record_index_text(const transcripts::MessageRecord& record);

}  // namespace sessions
