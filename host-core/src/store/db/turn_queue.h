// The `turn_queue` table: user turns a session holds for later, one row per entry. The turn
// queue module (host/turn/turn_queue.h) decides what the rows mean; this file only runs the
// statements.
//
// Order of a session's entries: prioritised ones by `priority` ascending, then the others by
// `position` ascending. Listing all sessions groups them by session id ascending first.
//
// Failures are SQLite's texts unchanged (a text column of the wrong type included); absent rows
// are not failures (none, false).
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock. No function opens a transaction (the
// caller may hold one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace db::turn_queue {

struct Row {
  std::string id;
  std::string session_id;
  std::string principal;
  std::optional<std::string> idempotency_key;
  std::string input_hash;
  std::string content;
  std::optional<std::string> attachments_json;
  std::string permission_mode;
  int64_t position = 0;
  int64_t created_at = 0;
  std::optional<std::string> session_message_id;
  std::optional<int64_t> priority;
  std::optional<std::string> user_message_id;
  std::optional<std::string> voice_origin_json;
};

// The entry a (session, principal, idempotency key) names, if any.
Result<std::optional<Row>> find_idempotent(db::Connection& conn, std::string_view session_id,
                                           std::string_view principal,
                                           std::string_view idempotency_key);

// The entry with this id, if any.
Result<std::optional<Row>> find(db::Connection& conn, std::string_view id);

// The number of the session's entries and their largest position (0 when none).
struct Fill {
  int64_t count = 0;
  int64_t max_position = 0;
};
Result<Fill> fill(db::Connection& conn, std::string_view session_id);

// Inserts the row as given (its priority is not written: a new entry has none).
Status insert(db::Connection& conn, const Row& row);

// The session's entries, or every session's, in queue order.
Result<std::vector<Row>> list(db::Connection& conn, const std::optional<std::string>& session_id);

// True when a row was deleted.
Result<bool> remove(db::Connection& conn, std::string_view id);

// The nearest entry of the session without priority before (`down` false) or after (`down`
// true) `position`: its id and position.
struct Neighbour {
  std::string id;
  int64_t position = 0;
};
Result<std::optional<Neighbour>> neighbour(db::Connection& conn, std::string_view session_id,
                                           int64_t position, bool down);

Status set_position(db::Connection& conn, std::string_view id, int64_t position);
Status set_priority(db::Connection& conn, std::string_view id, int64_t priority);

// One above the session's largest priority (1 when none is set).
Result<int64_t> next_priority(db::Connection& conn, std::string_view session_id);

}  // namespace db::turn_queue
