// The `sessions` table: one row per session (its title, project, model, vocabularies, the
// highest message number `last_seq`, times in milliseconds). The session subsystem
// (host/sessions/) owns what the rows mean; this file only runs its statements.
//
// Summary rows. `for_each_summary_row` and `summary_row` run the summary query, whose columns
// are, in this order: s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode,
// s.thinking_level, s.permission_mode, s.updated_at, s.created_at, and the boolean
// `scheduled_run` (a scheduled-task run names the session); rows with `deleted_at` set are left
// out. `sessions::summary_from_row` (transcripts/session_summary.h) maps such a row.
//
// Failures are SQLite's texts unchanged; absent rows are not failures (none, false).
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock (reads marked so may run on a read-only
// connection of db/read_pool.h instead). No function opens a transaction (the
// caller may hold one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace db::sessions {

struct NewSessionRow {
  std::string id;
  std::string title;
  std::optional<int64_t> project_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::string mode;
  std::string thinking_level;
  std::string permission_mode;
  int64_t now = 0;  // both created_at and updated_at
};

// Inserts the row; the schema refuses a duplicate id or a vocabulary value outside its CHECK.
Status insert(db::Connection& conn, const NewSessionRow& row);

// The live rows of the summary query, most recently updated first (the same instant: in the
// order they were added), from `offset` (below 0 counts as 0), at most `limit` of them (none:
// all). Runs on any connection to the database, a read-only one included.
Status for_each_summary_row(db::Connection& conn, int64_t offset, std::optional<int64_t> limit,
                            const std::function<Status(const db::Statement&)>& visit);
// The live row of this id: false (and `visit` not called) when there is none.
Result<bool> summary_row(db::Connection& conn, std::string_view id,
                         const std::function<Status(const db::Statement&)>& visit);

// Sets the title (deleted rows too) without touching updated_at. True when a row changed.
Result<bool> set_title(db::Connection& conn, std::string_view id, std::string_view title);
// Sets a title derived from the session's first user message (deleted rows too), without
// touching updated_at, only while the row still has the title `expected` and that first message
// (messages::first_user_text) is still the row `source_mid` with the text `source_text`: a
// title derived from what was read earlier never replaces one stored since, nor stands for a
// first message edited, replaced or cut off since. True when a row changed.
Result<bool> set_derived_title(db::Connection& conn, std::string_view id,
                               std::string_view expected, std::string_view title,
                               int64_t source_mid, std::string_view source_text);
// Deletes the row; the schema's cascades take its turns, messages and the rest. True when a row
// was deleted.
Result<bool> remove(db::Connection& conn, std::string_view id);
// Every row, deleted ones included (prepared afresh: it runs rarely).
Result<int64_t> count_all(db::Connection& conn);

// Single columns of a row, deleted or not; none when there is no row.
Result<std::optional<std::string>> mode(db::Connection& conn, std::string_view id);
Result<std::optional<std::string>> permission_mode(db::Connection& conn, std::string_view id);
Result<std::optional<int64_t>> created_at(db::Connection& conn, std::string_view id);

// Hands out the next message number: last_seq + 1, with updated_at = now, in one statement.
// None when there is no row.
Result<std::optional<int64_t>> take_next_seq(db::Connection& conn, std::string_view id,
                                             int64_t now);

// Inserts a row restored for a transcript (or recreated for an outbox): the given title,
// last_seq and times; thinking level "off", permission mode "inherit", every other column its
// default. A row of this id already there fails with the constraint error.
Status insert_recovered(db::Connection& conn, std::string_view id, std::string_view title,
                        int64_t last_seq, int64_t created_at, int64_t updated_at);

// Sets last_seq and updated_at. False when there is no row.
Result<bool> set_last_seq(db::Connection& conn, std::string_view id, int64_t last_seq,
                          int64_t now);

// The columns a configuration compares: mode, provider, model, thinking level, permission mode.
struct Configuration {
  std::string mode;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::string thinking_level;
  std::string permission_mode;
};
Result<std::optional<Configuration>> configuration(db::Connection& conn, std::string_view id);

// Writes the mode and updated_at, and each other value only when given. False when there is no
// row.
Result<bool> configure(db::Connection& conn, std::string_view id, std::string_view mode,
                       const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& model_id,
                       const std::optional<std::string>& thinking_level,
                       const std::optional<std::string>& permission_mode, int64_t now);

// Sets the project (none detaches) and updated_at. False when there is no row.
Result<bool> set_project(db::Connection& conn, std::string_view id,
                         std::optional<int64_t> project_id, int64_t now);

// The title of the live row; none when there is no row or it is deleted.
Result<std::optional<std::string>> live_title(db::Connection& conn, std::string_view id);

// A fork's row: the parent's project, provider, model, mode, thinking level and permission mode
// with the given id, title, last_seq and times (source NULL, not pinned). False when the parent
// has no row.
Result<bool> insert_fork(db::Connection& conn, std::string_view child_id, std::string_view title,
                         int64_t last_seq, int64_t now, std::string_view parent_id);

// Rows with this id, deleted ones included (prepared per call).
Result<int64_t> count_with_id(db::Connection& conn, std::string_view id);

// The ids of the live sessions whose row counts at least one message, ascending.
Result<std::vector<std::string>> ids_with_messages(db::Connection& conn);
// The id of every row, deleted ones included, ascending by bytes.
Result<std::vector<std::string>> all_ids(db::Connection& conn);

// An imported session's row; the other columns keep their defaults.
struct ImportedRow {
  std::string id;
  std::string title;
  std::optional<int64_t> project_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::string mode;
  std::string thinking_level;
  std::optional<std::string> source;
  int64_t last_seq = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
Status insert_imported(db::Connection& conn, const ImportedRow& row);

}  // namespace db::sessions
