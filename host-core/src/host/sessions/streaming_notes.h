// Notes of the sessions that may hold a reply left streaming: what the start-up pass
// (startup.h) reads instead of every transcript.
//
// A reply streams in a transcript line (meta.status "streaming") and in its index row
// (`messages`.`streaming` 1) until its final form replaces both; a host stopped before that
// leaves it streaming. Before the host writes a streaming reply into a session's transcript or
// index, it notes the session: a row of the key-value table (namespace "streamingSessions", the
// session id as key), committed with its log forced to the device, so that neither a SIGKILL nor
// a power loss can keep the line while losing its note. Nothing about a note depends on a clock
// or on a file's times. A note outlives the reply's end: only the start-up pass removes it, once
// it has settled the session's replies. Writers that note first:
//   * append_record (message_index.h), which every append goes through;
//   * whole-transcript writes whose records hold a streaming reply: forks and imports (a
//     plugin's too) through write_whole_transcript below; replacement, truncation and revision
//     activation (rewrite.h) through note_if_streaming before their change begins
//     (session_change.h); and the repair of an unindexed message (recovery.h), which rewrites
//     its line;
//   * the restore of an orphaned transcript (recovery.h), whatever its lines hold: they were
//     not written through the notes, and its new index rows may stream.
// Writes of final replies (settling, recovery of checkpoints) and of other roles need no note.
//
// Thread safety: the database's one connection, under the application state's lock or at
// start-up. Call the noting functions outside a transaction (inside one, the note would reach
// the device only with the transaction's commit, after the file write it must precede).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace sessions {

inline constexpr std::string_view kStreamingNotesNs = "streamingSessions";

// Notes the session unless a note is there already (then nothing is written).
Status note_streaming_session(db::model::Database& db, std::string_view session_id);

// Notes the session when one of the records is an assistant reply that streams.
Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const transcripts::MessageRecord& record);
Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const std::vector<transcripts::MessageRecord>& records);
// The same for desktop messages (an assistant message whose status is "streaming").
Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const std::vector<UiMessage>& messages);

// The noted session ids, ascending by bytes.
Result<std::vector<std::string>> noted_streaming_sessions(db::model::Database& db);

// Writes a session's whole transcript (transcripts::write_transcript_with_compactions) the way
// every whole-transcript writer must: the session noted first when a record streams, and its
// layout cache dropped before the file changes. A record whose id `damaged` holds is written as
// that damaged line (transcripts/files.h).
Status write_whole_transcript(db::model::Database& db, std::string_view session_id,
                              std::string_view created_at,
                              const std::vector<transcripts::MessageRecord>& records,
                              const std::vector<transcripts::CompactionRecord>& compactions,
                              const transcripts::DamagedLines* damaged = nullptr);

// Removes the session's note; a missing note is no error.
Status clear_streaming_note(db::model::Database& db, std::string_view session_id);

}  // namespace sessions
