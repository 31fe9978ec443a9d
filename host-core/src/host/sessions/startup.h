// What start-up runs while the application state opens, before any request is served, in this
// order: sessions::recover_orphaned_sessions (recovery.h), then recover_replies_at_startup
// below. The list of known sessions for the scratch and review sweeps is
// sessions::list_sessions (rows.h).
#pragma once

#include <cstddef>

#include "db/model.h"
#include "error.h"
#include "sessions/inflight.h"
#include "sessions/recovery.h"

namespace sessions {

struct StartupReplies {
  size_t recovered = 0;  // checkpoints turned into messages
  size_t settled = 0;    // replies left streaming without a checkpoint, settled
};

// One pass over the replies a stopped host left unfinished: first every checkpoint
// (recover_inflight_messages_at_startup), then the replies still streaming without one
// (settle_streaming_replies, settle.h), skipping a checkpoint's message that recovery left in
// place. No turn can be running at start-up, so every streaming reply is a leftover.
//
// Only transcripts written since the previous pass began are looked at: a reply is left
// streaming only by a host stopped while writing it, so the transcript holding it changed after
// that pass. The pass keeps its start time in the key-value table (namespace "sessions", key
// "repliesSettledAt", milliseconds) once every session was settled without a failure; without
// that time every transcript is looked at. A modification time within a few seconds before it
// still counts, for coarse file clocks.
//
// One session's failure is logged ("streaming reply settlement failed" or "in-flight reply
// recovery failed") and the others still run. Fails only when the transcripts or checkpoints
// cannot be listed.
Result<StartupReplies> recover_replies_at_startup(db::model::Database& db);

}  // namespace sessions
