// One change of a session that touches both its files and its rows, made whole or not at all:
// truncation, replacement, revision activation, the review status update and the saves of
// revisions.
//
// The rows go into one database transaction. Each file step made on the way (a revision line
// appended, the transcript replaced or one of its lines updated, transcripts/replace.h) is held
// until that transaction commits, and kept only then. When any step, or the commit itself,
// fails, the transaction is rolled back and every held step undone, the last first, without
// writing a byte: lines are cut off, the earlier transcript is renamed back. A full device, the
// likeliest reason for the failure, cannot stop the undo, and the error answer leaves the
// session as it was.
//
// A replaced transcript keeps its earlier file under a second name until the commit. So that a
// crash between the two can be settled, the transaction also writes a marker row (key-value
// namespace "transcriptRewrites", key the second name's file name), removed again once the
// second name is gone: a leftover second name with its marker belongs to a committed rewrite
// (the name goes), one without a marker to a rewrite whose index never committed (the earlier
// transcript is put back). settle_rewrite_leftover does that before each rewrite of a session,
// settle_rewrite_leftovers for every session at start-up.
//
// Streaming notes (streaming_notes.h) must reach the device before the file write they cover,
// so callers note a streaming list before the change begins, never inside it.
//
// A change a request makes (kByRequest) is answered as done, so it must outlive a power loss:
// the session is noted as rewritten first (kRewriteNotesNs, read by transcript_follow.h), and the transaction commits with
// its log forced to the device (the connection's `synchronous` is FULL for it), before any
// second name is released. A power loss after the answer thus finds the marker and the new
// index with the new transcript. Repairs that start-up or the transcript check make (kRepair)
// redo themselves when lost, and are neither noted nor forced.
//
// Thread safety: the database's one connection, under the application state lock or at
// start-up, like every session operation. One change at a time per connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
#include "error.h"
#include "transcripts/files.h"
#include "transcripts/replace.h"

namespace sessions {

inline constexpr std::string_view kRewriteMarksNs = "transcriptRewrites";
// Sessions a change by request may have rewritten (transcript_follow.h reads and removes them).
inline constexpr std::string_view kRewriteNotesNs = "rewrittenSessions";

// Notes the session in the key-value namespace `ns` (value true, committed, then the log forced
// to the device at once: Database::force_log) unless a note is there already: a read, then no
// write. Outside a transaction.
Status note_session_synced(db::model::Database& db, std::string_view ns,
                           std::string_view session_id);

enum class ChangeKind { kByRequest, kRepair };

class SessionChange {
 public:
  // Settles what an earlier rewrite of the session left behind (settle_rewrite_leftover), notes
  // a change by request, then begins the transaction. Errors: those of the settling, the note
  // and the database's.
  static Result<SessionChange> begin(db::model::Database& db, std::string_view session_id,
                                     ChangeKind kind = ChangeKind::kByRequest);
  SessionChange(SessionChange&& other) noexcept;
  SessionChange& operator=(SessionChange&&) = delete;
  SessionChange(const SessionChange&) = delete;
  SessionChange& operator=(const SessionChange&) = delete;
  // Without a successful commit: rolls back, then undoes every held file step, the last first
  // (a failed undo is logged).
  ~SessionChange();

  db::model::Database& db() const { return *db_; }

  // Holds an appended line until the commit.
  void hold(transcripts::AppendedLine line);
  // Holds a transcript write until the commit; a replaced transcript also gets its marker row
  // (whose failure undoes the write and is returned).
  Status hold(transcripts::TranscriptUndo undo);

  // Commits; then keeps every held step and removes the markers (a failure there is logged:
  // the start-up pass finishes it). When the commit fails, every held step is undone and the
  // commit's error returned.
  Status commit();

 private:
  SessionChange(db::model::Database& db, db::Transaction tx, bool forced)
      : db_(&db), tx_(std::move(tx)), forced_(forced) {}
  void undo_all();
  // Puts the connection's `synchronous` back to NORMAL after a forced change's transaction.
  void unforce();

  struct Held {
    transcripts::TranscriptUndo undo;
    std::optional<std::string> mark;  // its marker row, for a replaced transcript
  };

  db::model::Database* db_;
  std::optional<db::Transaction> tx_;
  bool forced_ = false;
  std::vector<Held> held_;
};

// Settles the second name a rewrite of the session left behind, if any (see above), and removes
// a marker that outlived its second name. A look at the second name that fails (anything but a
// missing entry) is an error, never taken for "gone". Outside a transaction. Errors: storage and
// file errors; the second name and its marker then stay.
Status settle_rewrite_leftover(db::model::Database& db, std::string_view session_id);

// The same for every session, at start-up before anything reads a transcript; markers without a
// second name are removed (a marker whose second name cannot be looked at stays, logged). The
// temporary files a write killed half-way left (<id>.jsonl.tmp, <id>.jsonl.layout.tmp) are
// removed too: nothing writes them before start-up is over, and no reader takes them for a
// transcript. Returns how many second names were settled. Errors: the sessions folder or the
// markers cannot be listed; one session's failure is logged and the others go on.
Result<size_t> settle_rewrite_leftovers(db::model::Database& db);

}  // namespace sessions
