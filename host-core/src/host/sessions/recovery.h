// Bringing the database back in line with the transcripts, which are the durable record of a
// session's messages.
//
// A transcript can exist without its `sessions` row (the row was lost; the file came from a
// copy), and a message can reach the transcript without reaching the index and then arrive
// again from the desktop's outbox. The orphan sweep gives every transcript without a row a row
// and a complete index built from the transcript alone; the repair rebuilds one session's whole
// index from its transcript. Two predicates tell whether a message is an assistant reply still
// streaming: from the index's `streaming` column, or, where that column is NULL (rows older than
// the column), from the newest transcript line of the message.
//
// Every database change of a restore or a repair is one transaction: on failure nothing of it
// stays. A restore that gives ids a session prefix replaces the transcript within that change
// (sessions/session_change.h), so a failure puts the earlier transcript back, and a transcript
// with damaged lines is kept aside whole (transcripts/replace.h). The updated message of a
// repair, written before its transaction, stays.
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state's lock, or at start-up before requests are served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
#include "error.h"
#include "transcripts/records.h"

namespace sessions {

inline constexpr std::string_view kRecoveredSessionTitle = "Recovered session";
inline constexpr size_t kRecoveredTitleChars = 48;

// Restores every transcript without a row (ascending id order); a session that fails is logged
// ("orphaned session restore failed", with the cause) and skipped, and, when `failed` is given,
// added to it as "<id>: <cause>": its transcript is there, so the rows that belong to it must
// stay until a start restores it. Returns how many were restored. Fails only when the
// transcripts or the rows' ids cannot be listed.
Result<size_t> recover_orphaned_sessions(db::model::Database& db,
                                         std::vector<std::string>* failed = nullptr);

// Creates the row and the index of one session from its transcript, noting the session first
// as one that may hold a reply left streaming (streaming_notes.h). False when the session has
// a row already or has no transcript file; an invalid id fails with the transcript path's
// error. The row: title from the first user message (its words joined by one blank, the first
// 48 characters, no ellipsis; "Recovered session" when there is none), last_seq the number of
// messages, damaged message lines included (they get no index row, but every read shows them;
// transcripts/damaged_lines.h), times from the first and last message read (now when there are
// none). A message whose id the index holds under another session is renamed "<session>:<id>"
// in the transcript (replaced with the records read, in the change that inserts the rows; the
// damaged lines then stay only in the earlier transcript kept aside, and the count leaves them
// out) and in the index. What an earlier restore of the session left half done is settled first.
Result<bool> restore_orphaned_session(db::model::Database& db, std::string_view session_id);

// The one statement that inserts a recovered row (thinking level "off", permission mode
// "inherit", the rest defaults). A row of that id already there fails with the constraint error.
Status insert_recovered_session_row(db::Connection& conn, std::string_view session_id,
                                    std::string_view title, int64_t last_seq, int64_t created_at,
                                    int64_t updated_at);

// When the transcript holds the message (by id), makes it hold this version of it (noting the
// session first when the version streams) and rebuilds
// the session's whole index from the transcript (rows numbered from 0, last_seq = their number
// plus the messages only damaged lines hold, updated_at now), keeping only turn links to turns of
// this same session. False, with nothing changed, when the transcript does not hold the message.
// Fails with "session not found while rebuilding message index" (code SESSION_NOT_FOUND) when the
// row vanished.
Result<bool> repair_unindexed_transcript_message(db::model::Database& db,
                                                 std::string_view session_id,
                                                 const transcripts::MessageRecord& record);

// Whether the session's index row of this message is an assistant reply still streaming; a
// NULL flag is answered from the transcript. False when the index has no such row.
Result<bool> streaming_assistant_indexed(db::model::Database& db, std::string_view session_id,
                                         std::string_view message_id);

// Whether the newest transcript line of this message is an assistant record whose meta.status
// is "streaming". False when no line has the id.
Result<bool> streaming_assistant_in_transcript(db::model::Database& db,
                                               std::string_view session_id,
                                               std::string_view message_id);

// The newest transcript line of each of these messages; an id that no line has is left out.
// Reads backwards in windows of 64 message lines and stops once every id is found, so recent
// messages cost at most a few dozen parsed records.
Result<std::map<std::string, transcripts::MessageRecord, std::less<>>> newest_transcript_versions(
    db::model::Database& db, std::string_view session_id, const std::set<std::string>& ids);

// Whether a record is an assistant reply marked streaming in its meta.
bool streams_in_transcript(const transcripts::MessageRecord& record);

}  // namespace sessions
