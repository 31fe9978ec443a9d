// The `message_revisions` table: one row per stored revision of a root user message (its index
// within the root, whether it is the active one, how many messages it holds, when it was made).
// The session subsystem (host/sessions/revisions.h) decides what the rows mean and keeps the
// payloads in the revisions side file; this file only runs the statements.
//
// Failures are SQLite's texts unchanged; absent rows are not failures (none, empty lists).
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

namespace db::revisions {

struct Row {
  int64_t revision_index = 0;
  bool is_active = false;
  int64_t created_at = 0;  // milliseconds
  int64_t message_count = 0;
};

// The largest stored index of the root plus 1 (1 for a root without rows). Prepared per call.
Result<int64_t> next_index(db::Connection& conn, std::string_view session_id,
                           std::string_view root_user_id);

// The row of (session, root, index); none when there is none. Prepared per call.
Result<std::optional<Row>> find(db::Connection& conn, std::string_view session_id,
                                std::string_view root_user_id, int64_t revision_index);

// The root's rows by index ascending.
Result<std::vector<Row>> list(db::Connection& conn, std::string_view session_id,
                              std::string_view root_user_id);

// The number of rows of the root, or of one index of the root. Prepared per call.
Result<int64_t> count(db::Connection& conn, std::string_view session_id,
                      std::string_view root_user_id);
Result<int64_t> count_index(db::Connection& conn, std::string_view session_id,
                            std::string_view root_user_id, int64_t revision_index);

// Every root of the session that has rows.
Result<std::vector<std::string>> roots(db::Connection& conn, std::string_view session_id);

// Clears is_active on every row of the root.
Status clear_active(db::Connection& conn, std::string_view session_id,
                    std::string_view root_user_id);
// Makes the row of this index the root's only active row.
Status mark_only_active(db::Connection& conn, std::string_view session_id,
                        std::string_view root_user_id, int64_t revision_index);

struct NewRow {
  std::string_view id;
  std::string_view session_id;
  std::string_view root_user_id;
  int64_t revision_index = 0;
  bool is_active = false;
  int64_t message_count = 0;
  int64_t created_at = 0;
};
// Inserts the row; a repeated (session, root, index) fails with the constraint error.
Status insert(db::Connection& conn, const NewRow& row);

// Sets message_count of the row; the flag and the creation time stay.
Status set_message_count(db::Connection& conn, std::string_view session_id,
                         std::string_view root_user_id, int64_t revision_index,
                         int64_t message_count);

}  // namespace db::revisions
