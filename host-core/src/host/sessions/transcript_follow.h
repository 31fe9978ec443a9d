// Bringing a session's row, messageCount and index in line with its transcript, in both
// directions, without ever dropping the last copy of a message.
//
// The transcript is the durable record: a line is forced to the device before its index row
// commits, and that commit may be lost to a power loss (the row then counts fewer messages than
// the transcript holds, and search misses them). A transcript can also lose lines while the host
// is stopped (a zeroed block runs lines together, a cut takes the end, a file is emptied), and
// then the index still holds the text of messages no line carries any more.
//
// Following the transcript (follow_transcript):
//   * every message the transcript holds gets its index row (rows numbered 1 to n in transcript
//     order, as appends number them, turn links to turns of the same session kept), and the row's
//     last_seq (messageCount) is the number of messages a read shows, which is then also the
//     highest seq;
//   * a damaged line whose message the index holds keeps that row: search still finds its text
//     and reads show the line's stand-in with it (status "unreadable", read_window.h);
//   * a message the index holds but no line of the transcript carries (lost with a zeroed block,
//     a cut or an emptied file) is written back into the transcript as its stand-in: a message
//     line built from the index row (id, role, tool name, error flag, createdAt, and the index
//     text as its one text block) with meta.status "unreadable", placed after the message the
//     index numbered before it. Its row stays. The earlier transcript is replaced as every
//     rewrite replaces it (transcripts/replace.h): damaged lines are written back as they stood,
//     and one that cannot be is kept aside whole with the earlier file;
//   * only when the session was noted as rewritten (rewrite notes below) and its transcript is
//     whole (no damaged line, no cut, not empty) are rows without a line taken for what they
//     are there: messages a rewrite removed, whose index change was lost. They are dropped.
// A transcript that is not there at all is not followed (a missing file, or a whole folder not
// mounted): nothing is written and the index stays; reads answer the session from its index
// (read_window.h), and start-up reports the missing files (missing_transcripts).
//
// Rewrite notes: before a change by request begins (session_change.h), its session is noted in the
// key-value table (namespace "rewrittenSessions", the session id as key), committed with its log
// forced to the device, so that the note outlives whatever the change writes. Only start-up
// removes notes, after it has followed their sessions' transcripts (follow_noted_at_startup).
//
// Thread safety: the database's one connection, under the application state's lock or at
// start-up. follow_transcript_needed runs without the lock (see there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outgoing.h"
#include "db/messages.h"
#include "db/model.h"
#include "error.h"
#include "transcripts/records.h"

namespace sessions {

// What following one transcript did.
struct Followed {
  bool changed = false;      // the row or the index changed
  int64_t rows_added = 0;    // messages of the transcript that had no row
  int64_t stand_ins = 0;     // lost messages written back as their index copies
  int64_t rows_dropped = 0;  // rows of messages a noted rewrite removed
  int64_t count_before = 0;  // messageCount before
  int64_t count_after = 0;   // messageCount after
};

// Follows the session's transcript as described above. `thorough`: read the whole transcript
// and compare it with the index message by message; otherwise only when the layout shows fewer
// message lines than the row counts, or a cut last line (the cheap test a search can afford).
// Unchanged (changed false) when the session has no row, no transcript file, or already agrees.
// A cut last line is ended with a line feed once the index follows (a failure there is logged).
Result<Followed> follow_transcript(db::model::Database& db, std::string_view session_id,
                                   bool thorough);

// follow_transcript, and when it changed the row, the notification "session.changed" with the
// row as session.list now shows it.
Result<Followed> follow_transcript(db::model::Database& db, rpc::Outgoing& out,
                                   std::string_view session_id, bool thorough);

// The same, with the session's cached layouts (in memory and the cache file beside the
// transcript) forgotten first, so that the transcript is scanned whole.
Result<Followed> follow_transcript_rescanned(db::model::Database& db, rpc::Outgoing& out,
                                             std::string_view session_id);

// Whether the session's transcript may disagree with its index, from a scan of the whole file
// (never a layout cache file; message ids sniffed from each line, a damaged line's as its readers
// give it) and the index's ids: a cut last line, another number of messages than the row counts,
// or an indexed id that no line carries. `index_after_scan` gives the row's count and
// the index's ids once the scan is done (none: the session is gone, false), so that appends made
// meanwhile can only make a session suspect, never hide one. Touches neither the cached layouts
// nor the database itself, so it runs without the application state's lock; true only says that
// the session should be followed under the lock. The scan gives up between chunks where the
// calling thread's context does (throwing runtime::Cancelled). False when there is no
// transcript file.
struct IndexIds {
  int64_t count = 0;
  std::vector<std::string> ids;
};
Result<bool> follow_transcript_needed(
    const std::filesystem::path& data_root, std::string_view session_id,
    const std::function<Result<std::optional<IndexIds>>()>& index_after_scan);

// The stand-in of a message the index holds and no transcript line carries: a message record
// with the row's id, role, tool name, error flag and createdAt, its index text as its one text
// block (none without a text), and meta {"status": "unreadable"}.
transcripts::MessageRecord stand_in_from_index(const db::messages::StoredRow& row);

// Follows the transcript of every noted session (thoroughly) and removes each note once its
// session was followed; a session that fails is logged and keeps its note. Returns the ids of
// the sessions whose row or index changed.
Result<std::vector<std::string>> follow_noted_at_startup(db::model::Database& db);

// Sessions whose rows count messages but whose transcript file is not there.
struct MissingTranscripts {
  bool folder_missing = false;  // the folder `sessions` itself is not there
  int64_t sessions = 0;
  std::vector<std::string> first;  // up to 20 of their ids, ascending
};
Result<MissingTranscripts> missing_transcripts(db::model::Database& db);

}  // namespace sessions
