// The `turns` table: one row per agent run of a session (status running, completed, error or
// aborted; at most one running turn per session, which the unique partial index
// idx_turns_one_running_session also enforces). The session subsystem (host/sessions/turns.h)
// decides what the rows mean; this file only runs the statements.
//
// Failures are SQLite's texts unchanged; absent rows are not failures (none, false).
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock. No function opens a transaction (the
// caller may hold one).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace db::turns {

// Inserts a running turn only when the session row exists and has no running turn. True when
// the row was inserted. A constraint failure (a concurrent running turn) is returned as is.
Result<bool> insert_running(db::Connection& conn, std::string_view id, std::string_view session_id,
                            const std::optional<std::string>& provider_id,
                            const std::optional<std::string>& model_id, int64_t started_at);

// Whether a `sessions` row has this id (deleted rows count).
Result<bool> session_row_exists(db::Connection& conn, std::string_view session_id);

// The stored usage text; none for no row or a null column.
Result<std::optional<std::string>> usage_json(db::Connection& conn, std::string_view turn_id);
// The turn's session; none when there is no such turn.
Result<std::optional<std::string>> session_of(db::Connection& conn, std::string_view turn_id);
// The turn's status; none when there is no such turn.
Result<std::optional<std::string>> status_of(db::Connection& conn, std::string_view turn_id);

struct EndValues {
  std::string_view status;
  std::optional<std::string_view> error_code;
  int64_t ended_at = 0;
  std::optional<int64_t> input_tokens;   // none keeps the stored count
  std::optional<int64_t> output_tokens;  // none keeps the stored count
  std::optional<std::string_view> usage_json;  // none keeps the stored document
};
// Ends the turn when it is still running. True when the row changed.
Result<bool> end_running(db::Connection& conn, std::string_view turn_id, const EndValues& v);
// Overwrites the token columns and the document whatever the status. A count given as none is
// bound as NULL, which the NOT NULL columns refuse.
Status store_usage(db::Connection& conn, std::string_view turn_id,
                   std::optional<int64_t> input_tokens, std::optional<int64_t> output_tokens,
                   std::string_view usage_json);

// The id of the session's running turn, if any.
Result<std::optional<std::string>> running_turn(db::Connection& conn, std::string_view session_id);
// Whether this turn is running in this session.
Result<bool> running_in_session(db::Connection& conn, std::string_view turn_id,
                                std::string_view session_id);
// Whether the session has a running turn (prepared per call: rare).
Result<bool> has_running(db::Connection& conn, std::string_view session_id);

// Message id -> turn id of the session's index rows that name a turn.
Result<std::map<std::string, std::string>> index_turn_links(db::Connection& conn,
                                                            std::string_view session_id);

// The status and error code of a turn; none when there is no such turn.
struct Outcome {
  std::string status;
  std::optional<std::string> error_code;
};
Result<std::optional<Outcome>> outcome(db::Connection& conn, std::string_view turn_id);

}  // namespace db::turns
