// Replacing a session's whole message list: the transcript is written anew and the message index
// rebuilt from it.
//
// `rewrite_transcript_body` is the one writer shared by revision activation, replacement,
// truncation and the review status update. It keeps only the compactions that still fit the new
// list (the through message present, the first kept message not after it), writes the
// transcript anew with the earlier one held (transcripts/replace.h), and rebuilds the index in
// the change's transaction: rows numbered from seq 0 in list order, each keeping the turn its id
// had (else the extra map's), last_seq = the number of messages. It runs inside a SessionChange
// (session_change.h): when anything later fails, or the commit does, the earlier transcript is
// renamed back without writing, so a failed rewrite leaves both as they were, on a full disk too.
// A transcript holding lines no reader can read is kept aside whole when the rewrite is kept.
//
// `check_indexable` refuses a list the index could not hold: a message id that appears twice
// ("duplicate message id: <id>") or one that another session's index holds ("message id belongs
// to another session: <id>"). Callers run it before anything is written.
//
// `rewrite_transcript` checks first (the session row, "session not found: <id>"; collaboration
// provenance, collaboration/provenance.h; check_indexable), then archives the live branches of
// revision roots the new list drops, then writes, all in one change: a refusal or a failure
// leaves no archive behind.
//
// Failures: the refusals above, the provenance refusals, storage and transcript errors.
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/message_index.h"
#include "sessions/records.h"
#include "sessions/session_change.h"

namespace sessions {

struct ActiveMark {
  std::string root_user_id;
  int64_t revision_index = 0;
};

// Whether a message is the stand-in a read answered for a damaged message line (status
// "unreadable", read_window.h). No rewrite stores one as a message: the line it stands for is
// written back as it stands, in its place, or, when the list leaves it out or no such line is
// left, the stand-in is not stored and the earlier transcript is kept aside whole
// (transcripts/replace.h).
bool is_unreadable_stand_in(const UiMessage& m);

// Whether a transcript record is the stand-in of a message the transcript lost, written back
// from the index (transcript_follow.h): meta.status "unreadable". A list that holds its stand-in
// keeps it as given (the text the index kept), as the line stood.
bool is_index_stand_in(const transcripts::MessageRecord& r);

// What a rewrite did with the damaged message lines of the transcript it replaced.
struct DamagedLinesOutcome {
  int64_t kept_in_place = 0;  // stand-ins of the list whose damaged lines stay as they stood
  int64_t left_out = 0;       // stand-ins of the list that name no damaged line: not stored
  bool kept_aside = false;    // the earlier transcript holds lines the new one does not: kept
                              // aside whole as <id>.jsonl.unreadable-lines-<UTC time>
};

Status check_indexable(db::model::Database& db, std::string_view session_id,
                       const std::vector<transcripts::MessageRecord>& records);

// `damaged`: the damaged lines written back in place of the records with their ids (each keeps
// the index row its id had, the last readable copy of its message, and gets none without one;
// last_seq counts them); `kept_aside` is set to whether the earlier transcript will be
// kept aside.
Status rewrite_transcript_body(SessionChange& change, std::string_view session_id,
                               std::string_view session_created_at,
                               const RecordsAndTexts& converted,
                               const std::map<std::string, std::string>& extra_turns,
                               const std::optional<ActiveMark>& mark_active,
                               const transcripts::DamagedLines* damaged = nullptr,
                               bool* kept_aside = nullptr);

// Replaces the session's message list. `keep_roots`: roots whose live branches are left alone.
// Stand-ins of damaged lines in the list (is_unreadable_stand_in) keep their lines in place;
// `damaged`, when given, says what became of them. The first form is a change of its own; the
// second a part of the caller's, which notes a streaming list before its change began
// (streaming_notes.h).
Status rewrite_transcript(db::model::Database& db, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots,
                          DamagedLinesOutcome* damaged = nullptr);
Status rewrite_transcript(SessionChange& change, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots,
                          DamagedLinesOutcome* damaged = nullptr);

// Sets `status` in toolResult.details.review of the first tool message with this id whose
// review has this snapshotId, and replaces the transcript with the changed list. False (nothing
// written) when no message matches or the session is missing.
Result<bool> update_tool_review_state(db::model::Database& db, std::string_view session_id,
                                      std::string_view message_id, std::string_view snapshot_id,
                                      std::string_view status);

}  // namespace sessions
