// The check of every session's transcript after a start: a transcript can lose lines while the
// host is stopped (a zeroed block of its disk, a cut at its end), and the host learns of it only
// by reading the file. Until then the row's messageCount, session.list and the search index
// still count and find the lost messages, while the reads show fewer. The check reads each
// transcript whole once (not trusting a layout cache file made before the loss), newest session
// first, and settles those that lost lines
// (sessions::settle_lost_transcript_lines), each announced with "session.changed", so that every
// count agrees without the user having to open each session.
//
// It runs on a background thread of its own from the answered handshake on, at a lowered CPU
// and I/O priority. Each transcript is read without the application state's lock; the lock is
// taken only to settle one session whose file shows fewer lines than its row counts (or a cut
// last line), and held for that session alone. A request that found a session to settle but
// could not wait for the lock (search.query) hands it over here (TranscriptChecks::post); once
// the pass over every session is done, the thread stays to settle those. Cancelled at shutdown
// through its context, as every background loop is, also in the middle of a transcript's scan
// (between its chunks), so that a shutdown never waits for the rest of a large file.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/outgoing.h"
#include "runtime/cancel.h"
#include "runtime/condvar.h"

namespace state {

class SharedState;
using SharedStateHandle = std::shared_ptr<SharedState>;

// Sessions handed over to be settled, in the order they came, each once while it waits.
//
// Thread safety: every member may be called from any thread; post() never waits for anything
// but the queue's own short mutex.
class TranscriptChecks {
 public:
  TranscriptChecks() = default;
  TranscriptChecks(const TranscriptChecks&) = delete;
  TranscriptChecks& operator=(const TranscriptChecks&) = delete;

  // Queues the session (nothing when it already waits).
  void post(const std::string& session_id);
  // The longest-waiting session, taking it off the queue; none when none came by `until`. A
  // kit wait: throws runtime::Cancelled when the calling thread's context gives up.
  std::optional<std::string> take(std::optional<runtime::TimePoint> until);

 private:
  std::mutex mu_;
  runtime::CondVar cv_{runtime::Handoff::kNo};
  std::deque<std::string> order_;
  std::set<std::string, std::less<>> waiting_;
};

// The check, as described above: waits for the handshake, passes over every live session, then
// settles what is handed over until its context (the calling thread's) is cancelled, which ends
// it by throwing runtime::Cancelled. Failures are logged per session and the pass goes on.
void check_transcripts_loop(SharedStateHandle state, rpc::Outgoing out);

}  // namespace state
