// The configuration-sync run and the background loop.
//
// sync_once performs one synchronisation with the WebDAV remote: capture the local
// configuration, read the remote side (the strict head, or every device's tip in append-only
// mode), merge three ways against the base (the revision last applied here), and either record
// that everything is up to date or upload the merged result as a new revision, publish it,
// store it as the pending bundle in journal state "applying", apply it, and in strict mode prune
// old history. Conflict copies that the remote revision carries enter the merge as this device
// has answered them (conflict_copies.h): an answer given here goes out with the next revision,
// and an entity still in dispute stays out of it. A strict publish that finds the head moved
// starts the attempt again from the capture, at most three attempts, waiting
// 50 + 50 x attempt + (r mod 31) ms after each (r a random byte); after the third:
// "CONFIG_SYNC_CONFLICT: remote head changed while publishing".
//
// What the run writes itself: `lastRunAt` (every attempt that gets past the capture) and, on
// the up-to-date path, the success fields; the apply writes them otherwise (sync_model.h). The
// new revision lists exactly the resources its entities use, and only those are uploaded and
// kept in the bundle. The bundle is checked against the local size limit before anything is
// uploaded, so a merge too large to store here publishes nothing. Its stored form is written,
// sealed and forced to the device beside the upload (local_state.h PendingWrite) and replaces
// pending.bin only once the revision is published; a run that ends before removes it. When
// approvals wait, the bundle as the apply will store it again ("staged") is written beside the
// upload too (start_staged_ahead), and the apply commits it in place of its own store when its walk
// leaves those approvals as they were. A run first removes the temporary files of such writes
// that a stopped process left behind (remove_stale_pending_writes).
//
// Failures: "CONFIG_SYNC_INVALID: sync is not configured", "CONFIG_SYNC_LOCKED: backup vault is
// locked", the conflict text above, and every called operation's error unchanged (the run
// records none of them in the stored configuration; its caller does). A failed history clean-up
// is only logged ("config sync history cleanup failed after sync", field `error`).
//
// Locking: config_sync_lock is held for the whole run, so runs never overlap; the application
// state lock only in short sections, never across a request or the retry wait. While the run
// holds the sync lock `config_sync_running` is true; on every way out, a thrown
// runtime::Cancelled included, the flag goes false before the sync lock is released, and the
// closing `configSync.changed` is sent while it is still true. Every wait honours the calling
// thread's request context and may throw runtime::Cancelled; a bundle stored as "applying" then
// stays so and the next run finishes it before it captures.
//
// Entry points: sync_now (configSync.syncNow) runs sync_now_with with a ProgressNotifier;
// sync_now_with runs sync_once and, on failure, records it in the stored configuration on top of
// what is stored then (mark_error, `retryCount` raised by one, saturating, then capped at 8,
// `nextRetryAt` = now + 2^retryCount + (r mod 7) s, r a random byte), sends
// `configSync.changed` and hands the run's failure back; a failure to load or save the
// configuration replaces it (and sends nothing). Without a stored configuration nothing is
// saved but the notification is still sent. A success hands back the public state. The
// bookkeeping holds the state lock from loading to notifying, after the run released its locks.
//
// The background loop is started by the serve loop right after the reader thread, on a thread
// of its own with a cancellable context; it runs until that context is cancelled at shutdown and
// never ends on its own while the host serves. Cancellation surfaces as runtime::Cancelled from
// its waits; the thread that runs it catches that, and a run in progress is abandoned at its
// current wait (RunOwner lowers the flag and releases the sync lock while unwinding, before the
// serve loop shuts the state down). Ticks lie on a 30 s grid from the loop's start, the first at
// once; ticks that fell due while a tick's work ran are skipped. Each tick asks sync_if_enabled,
// which under the state lock decides whether a run is due: automatic sync on, not paused, no
// stopping error code (AUTH_REQUIRED, LOCKED, UNSUPPORTED_SERVER), `nextRetryAt` passed, a vault
// key here, and either a local change first seen (`localChangeSeenAt`, written at that tick) at
// least 30 whole seconds ago or the last success more than 299 whole seconds ago (or never). A
// tick without a local change clears `localChangeSeenAt`. A due run goes through sync_now_with
// with NoSyncProgress after the state lock is released; the loop does not take the sync lock
// itself. Results are discarded without a log line (failures are in the stored configuration).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "config_sync/engine/progress.h"
#include "config_sync/engine/sync_model.h"
#include "error.h"
#include "json/reader.h"
#include "runtime/cancel.h"
#include "common/outgoing.h"
#include "app/state.h"
#include "timestamps.h"

namespace config_sync::engine::coordinator {

inline constexpr int kPublishAttempts = 3;

// The randomness and the wait between publish attempts; tests replace them.
struct RetryWait {
  // One fresh random byte (the secure generator by default).
  std::function<uint8_t()> random_byte;
  // Waits the given time through the runtime kit by default (cancellable).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The wait after attempt `attempt` (from 0) found the head changed, for random byte `r`.
std::chrono::milliseconds retry_delay(int attempt, uint8_t r);

// One sync run (see above). `out` carries the `configSync.changed` notifications.
Status sync_once(state::SharedState& shared, rpc::Outgoing out,
                 const progress::SyncProgressObserver& observer, SyncModel& model,
                 const RetryWait& wait = {});

// The wall clock and the random byte of the failure bookkeeping and the loop's decisions; tests
// replace them. Empty members mean the real clock and the secure generator.
struct EntryClock {
  std::function<db::Instant()> now;
  std::function<uint8_t()> random_byte;
};

inline constexpr uint32_t kMaxRetryCount = 8;
inline constexpr std::chrono::seconds kTickPeriod{30};
inline constexpr int64_t kSettleSeconds = 30;
inline constexpr int64_t kPeriodicAfterSeconds = 299;  // a run from 300 whole seconds on

// The wait before the next automatic attempt after a failure that left `retry_count`.
std::chrono::seconds failure_backoff(uint32_t retry_count, uint8_t r);

// configSync.syncNow: sync_now_with with a fresh ProgressNotifier on `out`.
Result<json::Value> sync_now(state::SharedState& shared, rpc::Outgoing out, SyncModel& model);

// One run with failure bookkeeping (see above).
Result<json::Value> sync_now_with(state::SharedState& shared, rpc::Outgoing out,
                                  const progress::SyncProgressObserver& observer,
                                  SyncModel& model, const EntryClock& clock = {},
                                  const RetryWait& wait = {});

// None when no run was due, else the result of the run (see above).
std::optional<Result<json::Value>> sync_if_enabled(state::SharedState& shared, rpc::Outgoing out,
                                                   SyncModel& model,
                                                   const EntryClock& clock = {});

// The loop's timer: the monotonic clock and a cancellable wait until a time. Empty members mean
// runtime::Clock and runtime::sleep_until.
struct LoopTimer {
  std::function<runtime::TimePoint()> now;
  std::function<void(runtime::TimePoint)> wait_until;
};

// The loop over a given model and seams; returns only by runtime::Cancelled.
void run_sync_loop(state::SharedState& shared, rpc::Outgoing out, SyncModel& model,
                   const LoopTimer& timer = {}, const EntryClock& clock = {});

// The host's loop: run_sync_loop over the host's model.
void background_sync_loop(state::SharedStateHandle state, rpc::Outgoing out);

}  // namespace config_sync::engine::coordinator
