// The check of every session's transcript after a start: its row and index may disagree with it
// (a power loss took the last index commits while the lines stayed; the disk lost lines while the
// host was stopped: a zeroed block, a cut at its end, an emptied file), and the host learns of it
// only by reading the file. Until then session.list, messageCount and search count and find
// other messages than the reads show. The check reads each transcript whole once (not trusting a
// layout cache file made before the loss), newest session first, and has those that disagree
// followed (sessions::follow_transcript, transcript_follow.h), each announced with
// "session.changed" and counted in the start's dataRecovery, so that every count agrees without
// the user having to open each session.
//
// Two background loops do it, each on a thread of its own, from the answered handshake on:
// - the pass (scan_transcripts_loop) reads every transcript without the application state's
//   lock, at a lowered CPU and I/O priority, and hands each session that
//   sessions::follow_transcript_needed finds over to be settled (TranscriptChecks::post); it
//   ends once it has looked at every session;
// - the settler (settle_transcripts_loop) runs at the host's normal priority and settles what is
//   handed over, one session at a time under the lock, held for that session alone. Where the
//   database has read-only connections (as the host always opens it) the lock is thus never held
//   by a thread of lowered priority, for which a request would then wait as long
//   as the machine's other work keeps that thread from running. A request that found a session to
//   settle but could not wait for the lock (search.query) hands it over here too.
// Both are cancelled at shutdown through their context, as every background loop is; the pass
// also in the middle of a transcript's scan (between its chunks), so that a shutdown never waits
// for the rest of a large file. A settling is not cut short.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/outgoing.h"
#include "runtime/cancel.h"
#include "runtime/condvar.h"

namespace state {

class SharedState;
using SharedStateHandle = std::shared_ptr<SharedState>;

// A session handed over to be settled. `rescan`: the pass found it short by a scan of its whole
// file, which the session's cached layouts (made before the loss, perhaps) may contradict, so they
// are forgotten first (sessions::follow_transcript_rescanned).
struct TranscriptCheck {
  std::string session_id;
  bool rescan = false;
};

// Sessions handed over to be settled, in the order they came, each once while it waits (a session
// handed over again while it waits keeps its place, and is rescanned when either asked for it).
//
// Thread safety: every member may be called from any thread; post() never waits for anything
// but the queue's own short mutex.
class TranscriptChecks {
 public:
  TranscriptChecks() = default;
  TranscriptChecks(const TranscriptChecks&) = delete;
  TranscriptChecks& operator=(const TranscriptChecks&) = delete;

  // Queues the session (nothing but the rescan when it already waits).
  void post(const std::string& session_id, bool rescan = false);
  // The longest-waiting session, taking it off the queue, as soon as there is one. A kit wait:
  // throws runtime::Cancelled when the calling thread's context gives up.
  TranscriptCheck take();
  // The longest-waiting session, taking it off the queue, or none when none waits; never waits.
  std::optional<TranscriptCheck> try_take();

 private:
  // Takes the longest-waiting session off the queue. Precondition: mu_ held, the queue not empty.
  TranscriptCheck pop_locked();

  std::mutex mu_;
  runtime::CondVar cv_{runtime::Handoff::kNo};
  std::deque<std::string> order_;
  std::map<std::string, bool, std::less<>> waiting_;  // session id -> rescan
};

// The pass, as described above: waits for the handshake, lowers its thread's priority, looks at
// every live session once and hands over those to settle, then returns. Failures are logged per
// session and the pass goes on. A context (the calling thread's) that gives up ends it by throwing
// runtime::Cancelled.
void scan_transcripts_loop(SharedStateHandle state, rpc::Outgoing out);

// The settler, as described above: settles what is handed over, at the calling thread's priority,
// until its context (the calling thread's) gives up, which ends it by throwing runtime::Cancelled.
// Failures are logged per session.
void settle_transcripts_loop(SharedStateHandle state, rpc::Outgoing out);

}  // namespace state
