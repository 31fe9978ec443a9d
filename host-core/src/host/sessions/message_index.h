// The message index: each message of a session lives in its transcript (the truth) and as a row
// of `messages` (its number `seq` within the session, its role and flags, and the plain text
// that the full-text table indexes). The index can always be rebuilt from the transcript.
//
// Numbering: `sessions.last_seq` holds the highest `seq` handed out in a session. A single
// append takes last_seq + 1; writers that rebuild a session's index number rows themselves and
// call insert_index_row directly.
//
// Index text: for a message from the desktop, what ui_to_record gives (convert.h); for a record
// read back from a transcript, record_index_text (transcripts/session_summary.h).
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
#include "error.h"
#include "sessions/records.h"
#include "transcripts/records.h"

namespace sessions {

// The text of an optional string, for a statement's optional text parameter.
std::optional<std::string_view> optional_view(const std::optional<std::string>& s);

// Appends the record to the session's transcript (with the header line, made from
// `session_created_at`, when the file is new) and then, in one transaction, takes the next
// `seq` (moving the session's updated_at to now) and inserts the index row. The calling thread
// writes the line and forces it to the device while the row is prepared and its pages are written
// ahead to the database's log (uncommitted) on a thread of its own ("velt-tindex", which stays
// awake for a moment after each append for the next one), on the same connection; the
// transaction commits on the calling thread only once the line is on the device, and every
// return (failures and exceptions included) comes after both have ended.
// A streaming reply notes its session first (streaming_notes.h); that note's failure is
// returned before anything is written.
// Failures: the transcript's error (nothing written, nothing indexed); "session not found: <id>"
// (code SESSION_NOT_FOUND) when the session has no row, or the database's error; in both of these
// the transaction is rolled back and the line taken back, so a failed append leaves neither (a
// failed take-back is logged and leaves the line without its row, which index repair finds).
// Throws Cancelled when the request has ended by the time the line is on the device (rolled back
// and taken back, as above).
Status append_record(db::model::Database& db, std::string_view session_id,
                     std::string_view session_created_at, const transcripts::MessageRecord& record,
                     const std::optional<std::string>& index_text,
                     const std::optional<std::string>& turn_id);

// The one INSERT into `messages`, with the caller's `seq`; last_seq is not touched. created_at
// is the record's time in milliseconds (an unreadable time counts as now); the row is marked
// streaming when the role is "assistant" and meta.status is "streaming". A repeated message id
// or (session, seq) fails with the constraint error.
Status insert_index_row(db::Connection& conn, std::string_view session_id, int64_t seq,
                        const std::optional<std::string>& turn_id,
                        const transcripts::MessageRecord& record,
                        const std::optional<std::string>& index_text);

// Rebuilds the session's index for `records` (with their index texts and, by message id, their
// turns): afterwards the session has exactly one row per record, seq counting from 0 in list
// order, as if every row had been deleted and inserted again. Rows whose stored values already
// match are kept and only renumbered, so their text is not indexed again. last_seq is not
// touched. The caller holds a transaction; record ids must be distinct.
Status rebuild_session_index(db::Connection& conn, std::string_view session_id,
                             const std::vector<transcripts::MessageRecord>& records,
                             const std::vector<std::optional<std::string>>& texts,
                             const std::map<std::string, std::string>& turns);

// Whether this session's index holds the message id (an id indexed under another session does
// not count).
Result<bool> message_indexed(db::Connection& conn, std::string_view session_id,
                             std::string_view message_id);

// Records and index texts of the messages, position for position (ui_to_record of each).
struct RecordsAndTexts {
  std::vector<transcripts::MessageRecord> records;
  std::vector<std::optional<std::string>> texts;
};
RecordsAndTexts records_and_texts(const std::vector<UiMessage>& messages);

// "<first>:<second>": the id under which a message of one session is kept inside another.
std::string namespaced_message_id(std::string_view first, std::string_view second);

}  // namespace sessions
