// Session rows: creating, listing, summarising, renaming and deleting sessions, and the small
// per-row questions the rest of the host asks (mode, permission mode, creation time, owner of
// a message, number of sessions).
//
// A session is a row of `sessions` plus its transcript; creation writes only the row (the
// transcript and its header come with the first appended message). Listing gives a session
// whose title is a default title (vocabulary.h) a title derived from its first user message and
// stores it, without moving `updated_at`; a failure of that store is ignored.
//
// Failures: the vocabulary texts (vocabulary.h), "project path must not be blank", "session not
// found: <id>" (session_created_at), and SQLite's texts. Absent rows are not failures: none or
// false.
//
// Thread safety: every operation runs on the database's one connection while the caller holds
// the application state's lock, except read_session_page, which may run on a read-only
// connection without it; none opens a transaction, each statement commits by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "transcripts/session_summary.h"

namespace sessions {

struct SessionCreateOptions {
  std::optional<std::string> title =
      std::nullopt;  // used as given (may be empty); "New task" if none
  std::optional<std::string> mode = std::nullopt;  // normalised
  std::optional<std::string> provider_id = std::nullopt;
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> project_path = std::nullopt;     // blank: no project
  std::optional<std::string> thinking_level = std::nullopt;   // validated; "off" if none
  std::optional<std::string> permission_mode = std::nullopt;  // validated; "inherit" if none
};

// Creates the row (a new UUID v4 id; created_at = updated_at = now) and returns its summary,
// built from the values written rather than read back. The project row of a given path is
// found or created (its last_opened_at untouched) before the session row, and stays if the
// session insert fails. Nothing is written when a vocabulary check fails.
Result<SessionSummary> create_session_with_options(db::model::Database& db,
                                                   const SessionCreateOptions& options);

// Every live session, most recently updated first (the same instant: in the order they were
// added), with default titles replaced and stored as described above.
Result<std::vector<SessionSummary>> list_sessions(db::model::Database& db);

// A title derived for a session that carried the default title `stored` when it was read, from
// its first user message as it was then: the row `source_mid` with the text `source_text`.
struct DerivedTitle {
  std::string id;
  std::string stored;
  std::string derived;
  int64_t source_mid = 0;
  std::string source_text;
};

struct SessionPage {
  std::vector<SessionSummary> sessions;  // derived titles already in place
  std::vector<DerivedTitle> titles;      // for store_derived_titles
  bool more = false;                     // a live session follows the page
};

// One page of the listing, read on `conn` (the database's connection, or a read-only one
// without the application state's lock): the live sessions in listing order from `offset`
// (below 0 counts as 0), at most `limit` of them (none: all; below 0 counts as 0), default
// titles replaced by derived ones. Writes nothing.
Result<SessionPage> read_session_page(db::Connection& conn, int64_t offset,
                                      std::optional<int64_t> limit);

// Stores the derived titles on the database's connection (the caller holds the application
// state's lock), each only while its row still has the default title it had and its first user
// message is still the one the title came from (the same row with the same text), so a rename
// made since the page was read stays, and an edit of that message (or its removal) since leaves
// the default title for the next listing to derive anew. Failures are ignored: the listing
// showed the title anyway.
void store_derived_titles(db::model::Database& db, const std::vector<DerivedTitle>& titles);

// The live session's summary; none for no row or a deleted one.
Result<std::optional<SessionSummary>> session_summary(db::model::Database& db, std::string_view id);

// Every row, deleted ones included.
Result<int64_t> session_count(db::model::Database& db);

// Deletes the row (the schema's cascades take its turns, messages, revisions, queued turns,
// to-dos, artifacts, notifications, plan approvals, import origins and collaboration rows).
// When a row went, the cached layout is dropped and the transcript files removed, once the row's
// deletion and the note that names its transcript are on the device (sessions/deletions.h;
// their folder is not forced). False, and no file touched, when there was no row.
Result<bool> delete_session(db::model::Database& db, std::string_view id);
// delete_session for several sessions in one commit and one force: for each id in order,
// whether its row went. On failure no row went (or, when only the force failed, the rows are
// gone and their files stay, for the next start to remove).
Result<std::vector<bool>> delete_sessions(db::model::Database& db,
                                          const std::vector<std::string>& ids);

// Normalises the title (normalize_session_title) and stores it, deleted rows included, without
// moving updated_at. False when there is no row.
Result<bool> rename_session(db::model::Database& db, std::string_view id, std::string_view title);

// The stored mode, normalised; none when there is no row.
Result<std::optional<std::string>> session_mode(db::model::Database& db, std::string_view id);
// The stored permission mode as it is; none when there is no row.
Result<std::optional<std::string>> session_permission_mode(db::model::Database& db,
                                                           std::string_view id);
// The creation time as RFC 3339 UTC with milliseconds and Z (the transcript header's time).
// Fails with "session not found: <id>" (code SESSION_NOT_FOUND) when there is no row.
Result<std::string> session_created_at(db::model::Database& db, std::string_view id);
// The session whose index holds this message id; none when no row has it.
Result<std::optional<std::string>> message_owner(db::model::Database& db,
                                                 std::string_view message_id);

}  // namespace sessions
