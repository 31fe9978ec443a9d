// The `messages` table: the index of every session's messages (the transcript holds the full
// records) and the trigram full-text table `messages_fts` that the schema's triggers keep in
// step with its `text` column. The session subsystem (host/sessions/message_index.h) decides
// what goes into a row; this file only runs the statements.
//
// Failures are SQLite's texts unchanged ("UNIQUE constraint failed: messages.id", ...).
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock. No function opens a transaction (the
// caller may hold one).
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace db::messages {

struct IndexRow {
  std::string_view id;
  std::string_view session_id;
  std::optional<std::string_view> turn_id;
  int64_t seq = 0;
  std::string_view role;
  std::optional<std::string_view> tool_name;
  bool is_error = false;
  std::optional<std::string_view> text;  // none: the message is not searchable
  int64_t created_at = 0;                // milliseconds
  bool streaming = false;
};

// The one INSERT into `messages`. No conflict clause: a repeated id, or a repeated (session,
// seq), fails with the constraint error.
Status insert(db::Connection& conn, const IndexRow& row);

// Whether a row has this id in this session (an id indexed under another session: false).
Result<bool> indexed_in(db::Connection& conn, std::string_view session_id,
                        std::string_view message_id);

// The session of the row with this id; none when no row has it.
Result<std::optional<std::string>> owner(db::Connection& conn, std::string_view message_id);

// The session's first user message that has an index text (lowest seq): its row (`mid`) and
// that text; none when there is none.
struct FirstUserText {
  int64_t mid = 0;
  std::string text;
};
Result<std::optional<FirstUserText>> first_user_text(db::Connection& conn,
                                                     std::string_view session_id);

// Marks the session's row of this message final with the given index text and error flag.
Status finalize(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                std::optional<std::string_view> text, bool is_error);
// Marks the session's row of this message as streaming again.
Status set_streaming(db::Connection& conn, std::string_view session_id,
                     std::string_view message_id);
// Marks the session's row of this message final, leaving its text and error flag.
Status clear_streaming(db::Connection& conn, std::string_view session_id,
                       std::string_view message_id);

// The session's assistant rows whose flag is not 0 (streaming, or NULL on rows older than the
// column), in seq order. Prepared per call: start-up asks it once per session.
struct UnsettledRow {
  std::string id;
  std::optional<int64_t> streaming;
};
Result<std::vector<UnsettledRow>> unsettled_assistant_rows(db::Connection& conn,
                                                           std::string_view session_id);

// The role and streaming flag (NULL on rows older than the column) of the session's row of this
// message; none when there is no such row.
struct StreamingRow {
  std::string role;
  std::optional<int64_t> streaming;
};
Result<std::optional<StreamingRow>> streaming_row(db::Connection& conn,
                                                  std::string_view session_id,
                                                  std::string_view message_id);

// The ids among `ids_json` (a JSON array of strings) that another session's index holds.
Result<std::set<std::string>> held_elsewhere(db::Connection& conn, std::string_view session_id,
                                             std::string_view ids_json);

// Whether the session's index holds the message and no indexed message at or before it (by seq)
// belongs to a running turn. Prepared per call.
Result<bool> settled_anchor(db::Connection& conn, std::string_view session_id,
                            std::string_view message_id);

// Rebuilding a session's index without re-indexing text that did not change: the rows are read,
// every seq is parked below zero (so no renumbering meets the unique (session, seq) pair), rows
// that no longer fit are deleted and the rest moved to their new seq. Moving a row leaves its
// text, so the full-text table is not touched.
struct StoredRow {
  int64_t mid = 0;
  int64_t seq = 0;
  std::string id;
  std::string role;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::optional<std::string> text;
  int64_t created_at = 0;
  std::optional<int64_t> streaming;
};
// In seq order.
Result<std::vector<StoredRow>> session_rows(db::Connection& conn, std::string_view session_id);
// The ids of the session's rows, in no particular order. Prepared per call: the transcript
// check asks it once per session.
Result<std::vector<std::string>> session_ids(db::Connection& conn, std::string_view session_id);
// The index texts of the session's rows of these messages (`ids_json`: a JSON array of strings),
// by id; a row without a text and an id without a row are left out.
Result<std::map<std::string, std::string, std::less<>>> indexed_texts(db::Connection& conn,
                                                                      std::string_view session_id,
                                                                      std::string_view ids_json);
// seq = -seq - 1 on every row of the session.
Status park_seqs(db::Connection& conn, std::string_view session_id);
Status delete_row(db::Connection& conn, int64_t mid);
// Sets the row's seq and turn.
Status place_row(db::Connection& conn, int64_t mid, int64_t seq,
                 std::optional<std::string_view> turn_id);

// Every index row of the session.
Status delete_for_session(db::Connection& conn, std::string_view session_id);

// The session's index rows that name a turn, with the session that turn belongs to.
struct TurnLink {
  std::string message_id;
  std::string turn_id;
  std::string turn_session_id;
};
Result<std::vector<TurnLink>> turn_links(db::Connection& conn, std::string_view session_id);

// The index text of the turn's last assistant message (highest seq): none when the turn has
// no assistant row, a present empty optional when that row's text is NULL.
Result<std::optional<std::optional<std::string>>> last_assistant_text(db::Connection& conn,
                                                                      std::string_view turn_id);

// One hit of a message search, newest first.
struct SearchRow {
  std::string message_id;
  std::string session_id;
  std::string session_title;
  std::string role;
  int64_t created_at = 0;  // milliseconds
  std::string snippet;
};

// Rows whose text matches the FTS5 query `fts_query`, newest first, at most `limit`; the snippet
// is FTS5's excerpt of at most 16 tokens with "…" where text was cut and no highlight marks.
// Two plans give the same rows: for a query with fewer than `kDenseFtsRows` index rows, every
// match is collected and sorted (the cost follows the matches); for a denser one whose phrase is
// the ASCII text `ascii_text` (given lower-cased), the messages are walked newest first until the
// page is full (the cost follows the page), for at most `kPageWalkBudget`, after which the first
// plan answers. The walk asks the index only about texts with characters outside ASCII: an ASCII
// text matches an ASCII phrase exactly when it contains it, letters compared in lower case (the
// trigram index folds case so). Snippets are FTS5's in both plans: the walk takes them from a
// scratch in-memory index of the page's texts alone, with the same tokenizer, which gives the
// same excerpts without reading the phrase's entries across the whole history.
Result<std::vector<SearchRow>> search_fts(db::Connection& conn, std::string_view fts_query,
                                          int64_t limit,
                                          std::optional<std::string_view> ascii_text);

// How long a walk in page order may run before the plan that collects every match replaces it
// (db/time_budget.h): a text common in the whole history but missing from its newest part.
inline constexpr std::chrono::milliseconds kPageWalkBudget{40};

// At least the number of message rows: the highest row number, found by one descent of the
// table's b-tree, for sizing work by the history without counting it.
Result<int64_t> count_upper_bound(db::Connection& conn);

// From this many matching rows of the full-text index on, a walk in page order that tests each
// row finds a page sooner than collecting every match.
inline constexpr int64_t kDenseFtsRows = 4096;

// The number of rows of the full-text index that match `fts_query`, counted up to `cap` (the
// answer is at most `cap`), so that its cost stays bounded for common texts.
Result<int64_t> count_fts_rows(db::Connection& conn, std::string_view fts_query, int64_t cap);
// Rows whose text is LIKE '%' || pattern || '%' (escape character '\'), newest first, at most
// `limit`; the snippet is the first 160 characters of the text.
Result<std::vector<SearchRow>> search_like(db::Connection& conn, std::string_view pattern,
                                           int64_t limit);

}  // namespace db::messages
