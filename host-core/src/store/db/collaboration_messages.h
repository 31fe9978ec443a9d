// The collaboration message store: the only code that reads and writes the rows of
// `session_collaboration_messages`.
//
// A collaboration message carries a task, a plain message or a completion from one agent session
// to another inside a plug-in. Every read selects the same eighteen columns (kMessageColumns) and
// reads them with `row`; `idempotency_key` is written but never read back.
//
// None of the operations opens a transaction, so a caller that holds one gets these reads and
// writes inside it. Failures are error values: storage failures carry SQLite's text unchanged;
// the texts of this module begin with a code word ("NOT_FOUND: session x").
//
// Thread safety: none of its own; callers hold the application state lock, which owns the one
// connection.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "db/statement.h"
#include "error.h"

namespace session_collaboration::repository {

// The column list every message read starts with; callers append their own condition.
inline constexpr std::string_view kMessageColumns =
    "SELECT id,plugin_id,source_session_id,source_title,target_session_id,target_title,kind,"
    "content,status,notify_on_completion,turn_id,reply_to_message_id,result,error,created_at,"
    "updated_at,remaining_hops,permission_ceiling FROM session_collaboration_messages";

struct Message {
  std::string id;
  std::string plugin_id;
  std::string source_session_id;
  std::string source_title;
  std::string target_session_id;
  std::string target_title;
  std::string kind;  // "task" | "message" | "completion"
  std::string content;
  std::string
      status;  // "queued" | "running" | "completed" | "failed" | "cancelled" | "interrupted"
  bool notify_on_completion = false;
  std::optional<std::string> turn_id;
  std::optional<std::string> reply_to_message_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string created_at;  // RFC 3339 UTC with milliseconds and Z
  std::string updated_at;
  int64_t remaining_hops = 0;      // never written to JSON
  std::string permission_ceiling;  // "ask" | "accept-edits" | "auto"
};

// The desktop's form: a sorted object; absent optionals are left out; no remaining hops.
nlohmann::json to_json(const Message& m);

// Reads the current row of a statement that selected kMessageColumns. A column of another
// storage type fails with the statement's type error.
Result<Message> row(const db::Statement& st);

// By id (cached statement). None when there is no row.
Result<std::optional<Message>> get(db::model::Database& db, std::string_view id);
// The message a turn claimed (its delivery), by turn id (cached statement). None when the turn
// claimed none.
Result<std::optional<Message>> by_turn(db::model::Database& db, std::string_view turn_id);
// Binds a queued message to the turn that claims it (status running). False when the message is
// not queued (or gone).
Result<bool> claim(db::model::Database& db, std::string_view id, std::string_view turn_id,
                   int64_t now);
// Gives the message its end status, result and error, whatever its current status.
Status settle(db::model::Database& db, std::string_view id, std::string_view status,
              const std::optional<std::string>& result, const std::optional<std::string>& error,
              int64_t now);
// By the sender's idempotency triple (cached statement).
Result<std::optional<Message>> existing(db::model::Database& db, std::string_view plugin_id,
                                        std::string_view source_session_id,
                                        std::string_view idempotency_key);
// Writes the record with the key; both times become `now_ms` (the record's texts are not
// stored), so a caller answering with the record gives the times it stored.
// A constraint violation fails with SQLite's text and writes nothing.
Status insert(db::model::Database& db, const Message& m, std::string_view idempotency_key,
              int64_t now_ms);
// The live session's title as stored (may be empty). Missing or deleted:
// "NOT_FOUND: session <id>".
Result<std::string> title(db::model::Database& db, std::string_view session_id);
// The provenance object a delivered message carries: kind, messageId, replyToMessageId (only
// when present), sourceSessionId, sourceTitle, targetSessionId.
nlohmann::json origin(const Message& m);
// Messages the session sent or received, newest first (later insert first among equal times);
// a negative limit means no limit.
Result<std::vector<Message>> recent(db::model::Database& db, std::string_view session_id,
                                    int64_t limit);
// The newest message addressed to the session; with a turn id, the one that turn claimed.
Result<std::optional<Message>> latest_incoming(db::model::Database& db,
                                               std::string_view target_session_id,
                                               std::optional<std::string_view> turn_id);
// Completions still queued (of one target or all), oldest first, at most 64.
Result<std::vector<Message>> pending_callbacks(db::model::Database& db,
                                               std::optional<std::string_view> target_session_id);
// Fails a queued message with the error cut to 2000 characters; any other message is left as
// it is, which is no error.
Status fail_queued(db::model::Database& db, std::string_view id, std::string_view error);

// The hop budget stored in the message claimed by a running turn of the session (with a turn
// id, by that turn); none when no such turn claimed a message.
Result<std::optional<int64_t>> claimed_hops(db::model::Database& db, std::string_view session_id,
                                            std::optional<std::string_view> turn_id);

inline constexpr size_t kPendingCallbacksLimit = 64;
inline constexpr size_t kErrorTextLimit = 2000;

}  // namespace session_collaboration::repository
