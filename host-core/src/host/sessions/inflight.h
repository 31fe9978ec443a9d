// In-flight checkpoints: the latest partial assistant reply of a session, kept in its side file
// (`<id>.inflight.json`) while the reply streams, and turned into a transcript message when the
// final reply never arrives.
//
// A save replaces the checkpoint; the transcript and the index are not touched. The file is owed
// to the request's durable commit (transcripts/durability.h): it is on disk before the answer
// to the saving request is sent. Recovery stores the checkpoint's reply with meta.status
// "aborted" ("complete" when its turn completed) and then removes the checkpoint: in place of
// the indexed placeholder when there is one (settle.h finalize_indexed_reply), else appended.
// The reply is appended before the file is removed, so a failed append leaves the checkpoint in
// place for the next recovery instead of losing the reply. Recovery without force (start-up)
// leaves a checkpoint whose turn completed for the next recovery with force.
//
// Failures: "session not found: <id>" (save), "in-flight checkpoint must be an assistant
// message", storage and transcript errors.
//
// Thread safety: runs under the application state lock (or at start-up, before serving), so
// saves, appends and recoveries of one session never interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"

namespace sessions {

// Saves the reply as the session's checkpoint. False (nothing written, an older checkpoint kept)
// when content and thinking are both blank; false, removing the checkpoint, when the index
// already holds the reply as final.
Result<bool> save_inflight_message(db::model::Database& db, std::string_view session_id,
                                   const std::optional<std::string>& turn_id,
                                   const UiMessage& message);

// Turns the session's checkpoint into a stored message and returns it; none when there is no
// (readable) checkpoint, when the reply is already final (the checkpoint is removed), when the
// session is gone (the checkpoint is removed), or, without force, when the turn completed (the
// checkpoint stays). A session is gone when it has neither a row nor a transcript; a row that
// cannot be read (a database error) or a transcript without its row fails with
// "checkpoint kept for a later recovery: <cause>" and leaves the checkpoint in place.
Result<std::optional<UiMessage>> recover_inflight_message(db::model::Database& db,
                                                          std::string_view session_id, bool force);

// Recovers every session that has a checkpoint, in ascending id order; one session's failure is
// logged ("in-flight reply recovery failed") and the others still run.
Result<std::vector<std::pair<std::string, UiMessage>>> recover_inflight_messages(
    db::model::Database& db, bool force);

// recover_inflight_messages without force, as start-up runs it, over the sessions it listed
// (transcripts::list_inflight_sessions, ascending): each reply it stores also carries start-up's
// mark (settle.h), so that the real final reply, replayed later by the desktop, replaces it.
std::vector<std::pair<std::string, UiMessage>> recover_inflight_messages_at_startup(
    db::model::Database& db, const std::vector<std::string>& session_ids);

}  // namespace sessions
