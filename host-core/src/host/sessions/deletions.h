// A deleted session stays deleted after a power loss, at the cost of one device round.
//
// A deletion removes the session's row and its files. The row's removal must reach the device
// before the files' (else a power loss can leave a row whose transcript is gone), and both
// before the answer (else the deleted session comes back, restored from its transcript as an
// orphan). Forcing the log and then the folder costs two device rounds in a row. Instead the
// deletion notes the session in the same transaction as the row's removal (key-value namespace
// "deletedSessions", the value naming the transcript it removes: its size and the SHA-256 of
// its first bytes), forces the log, and then removes the files without forcing their folder: a
// removal that a power loss undoes leaves a transcript the note names, and the start removes it
// (finish_session_deletions) before the orphan sweep could restore it. A transcript written
// later under the same id (a new session of that id, an outbox that drained into it) differs
// from the one noted, and is left to the sweep.
//
// Thread safety: on the database's one connection, under the application state's lock or at
// start-up before requests are served.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/model.h"
#include "error.h"

namespace sessions {

inline constexpr std::string_view kDeletedSessionsNs = "deletedSessions";

// Notes that the session `id` is being deleted, naming its transcript as it is now (none
// when there is none). To be called inside the transaction that removes the row. A transcript
// that cannot be read is named as none, and the sessions folder is owed to the request's end
// (platform/owed_forces.h), so that its removal is forced the usual way.
Status note_session_deleted(db::model::Database& db, std::string_view id);

// At start-up, before the orphan sweep: for each noted session that has no row, removes its
// files when its transcript is the one noted (or absent), forces the sessions folder, then
// drops the notes (a start cut short before that does it again). Returns how many sessions'
// files it removed. Errors: the notes or the rows cannot be read ("list deleted sessions: ..."),
// or the folder cannot be forced ("sync folder <dir>: ..."); the notes then stay.
Result<size_t> finish_session_deletions(db::model::Database& db);

}  // namespace sessions
