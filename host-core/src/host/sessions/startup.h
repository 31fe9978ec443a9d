// What start-up runs while the application state opens, before any request is served, in this
// order: sessions::recover_orphaned_sessions (recovery.h), then recover_replies_at_startup
// below. The list of known sessions for the scratch and review sweeps is
// sessions::list_sessions (rows.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/inflight.h"
#include "sessions/recovery.h"

namespace sessions {

struct StartupReplies {
  size_t recovered = 0;           // checkpoints turned into messages
  size_t settled = 0;             // replies left streaming without a checkpoint, settled
  size_t examined = 0;            // sessions whose replies were looked at
  bool every_transcript = false;  // whether every transcript was looked at
  // Sessions whose row and index the pass brought in line with their transcripts.
  std::vector<std::string> followed;
};

// One pass over the replies a stopped host left unfinished: first every checkpoint
// (recover_inflight_messages_at_startup), then the replies still streaming without one
// (settle_streaming_replies, settle.h), skipping a checkpoint's message that recovery left in
// place. No turn can be running at start-up, so every streaming reply is a leftover. Before its
// replies are settled, each session with a checkpoint or a note has its row and index brought in
// line with its transcript (follow_transcript, transcript_follow.h): a host stopped while writing
// leaves lines whose index rows never committed in the sessions it was writing.
//
// Which sessions are looked at. Reading every transcript takes one to two seconds for 10,000
// sessions, so the pass looks at the sessions that have a checkpoint and those noted as
// possibly holding a reply left streaming (streaming_notes.h), and at no other. A note rests on
// nothing but the host's own writes: it reaches the device before the streaming line or row it
// stands for, whatever the clock or the files' times say, and only this pass removes it. A
// transcript copied into the folder without its row (a restore from a backup, its times kept)
// is restored by the orphan sweep just before this pass, which notes it. A looked-at session
// loses its note once its replies are settled; one whose settlement failed, or whose
// checkpoint's reply was left for the next recovery, is noted (or keeps its note) for the next
// start-up.
//
// Every transcript is looked at instead when the notes may not cover every streaming write:
// when the key-value row "sessions" / "streamingNotesKept" is missing or holds anything but
// true (a new database, or a data root of a host that kept no notes), or when the row
// "sessions" / "repliesSettledAt" is there (written by such a host, whose streaming writes have
// no note). Such a pass then removes "repliesSettledAt" and stores "streamingNotesKept" true,
// unless a session it could not finish could not be noted. Failing to read the notes also
// makes the pass look at every transcript.
//
// One session's failure is logged ("streaming reply settlement failed" or "in-flight reply
// recovery failed") and the others still run. Fails only when the transcripts or checkpoints
// cannot be listed.
Result<StartupReplies> recover_replies_at_startup(db::model::Database& db);

}  // namespace sessions
