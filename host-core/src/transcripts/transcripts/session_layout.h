// The process-wide map of cached transcript layouts (session id -> TranscriptLayout) and the
// session-level helpers built on it.
//
// These belong to the session subsystem (namespace sessions) but live beside the transcript
// code, because transcripts::update_message drops an entry itself before it rewrites a file.
//
// Locking: the map has its own mutex, held only to copy an entry in or out, never while a file
// is read. Lock order: the application state's lock (held by callers) before this one.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "error.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/layout.h"
#include "transcripts/records.h"

namespace sessions {

// Forgets the session's cached layout, so the next session_layout starts from the empty layout
// (or a valid cache file) instead of extending the offsets of a replaced file. Call it before
// rewriting or removing a transcript. Never fails.
void invalidate_transcript_layout(std::string_view session_id);

// The session's current layout: the cached copy (or the empty layout), brought up to date with
// transcripts::refresh_layout outside the map's lock, then stored back. On failure the entry is
// left as it was.
Result<transcripts::TranscriptLayout> session_layout(const std::filesystem::path& data_root,
                                                     std::string_view session_id);

// Removes duplicate message ids from records in file order: a later record with an id already
// seen replaces the first one in its position, and its own position is dropped.
std::vector<transcripts::MessageRecord> dedupe_records(
    std::vector<transcripts::MessageRecord> records);

// The record answered in place of a damaged message line: its id, and its role and createdAt as
// far as they can be read (else empty texts), no blocks, and `meta` {"status": "unreadable"}, so
// the desktop shows a message that is there but cannot be read. Never written to a transcript.
transcripts::MessageRecord unreadable_record(const transcripts::UnreadableMessage& line);

// One message of a read: a record that was read, or the placeholder of a damaged message line.
struct ReadMessage {
  transcripts::MessageRecord record;
  bool unreadable = false;
};

// The messages of one read (transcripts::TranscriptRead) in file order, each damaged message
// line as its placeholder in its place, repeated ids collapsed as dedupe_records does, except
// that a placeholder never replaces a record that was read (an older readable version of the
// message is shown rather than none), while a record that was read replaces a placeholder.
std::vector<ReadMessage> dedupe_read(std::vector<transcripts::MessageRecord> records,
                                     std::vector<transcripts::UnreadableMessage> unreadable);

}  // namespace sessions
