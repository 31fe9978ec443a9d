// Importing a conversation made elsewhere (another coding agent, another device): the desktop
// converts it into a summary and a message list and sends it whole; the host writes the
// transcript, the row and the index at once.
//
// The import is idempotent per session id: when a row of that id exists (a deleted one too),
// nothing is written. The id also names where the conversation came from, stored in
// `sessions.source`: "import-claude-code-…" "claude-code", "import-opencode-…" "opencode",
// "import-codex-…" "codex", "import-tarn-…" "tarn", any other "import-…" "external", anything
// else NULL. The transcript header keeps the summary's createdAt exactly as received; the row's
// times are that text and updatedAt read as times (unreadable text counts as now). The row's
// permission mode is always the default; the summary's messageCount and scheduledRun are not
// used.
//
// A message id that another session's index already holds is stored as "<session>:<id>" (in
// the transcript and the index), as an append stores it.
//
// An import leaves a whole session or nothing: a failure after the transcript was written
// removes the session's files again.
//
// Failures: the thinking-level text (before anything is read or written), "project path must not
// be blank", "invalid session id: …" (from the transcript writer), storage errors.
//
// Thread safety: runs under the application state lock on the one connection, so two imports of
// one id cannot interleave between the existence check and the insert.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"

namespace sessions {

// The import source named by a session id, or none.
std::optional<std::string> import_source(std::string_view session_id);

// True when imported, false when a row with the id existed already.
Result<bool> import_session(db::model::Database& db, const SessionSummary& summary,
                            const std::vector<UiMessage>& messages);

}  // namespace sessions
