// The configuration-sync run and the background loop.
//
// sync_once runs one synchronisation with the WebDAV remote: it merges this device's
// configuration with the remote side against the revision last applied here, then either
// records that everything is up to date or publishes the merge as a new revision and applies it
// here (in strict mode also pruning old history). A merge that holds nothing the remote lacks
// (only the remote's changes to take here, or a dispute the remote carries already) publishes
// nothing: the remote's own revision is applied. A strict publish that finds the head moved
// starts again, at most kPublishAttempts attempts with a retry_delay wait after each. It writes
// `lastRunAt` (every attempt that gets past the capture) and, when up to date, the success fields;
// the apply writes them otherwise (sync_model.h). A merge too large to store here publishes
// nothing. A bundle left "applying" by a stopped run is finished first.
//
// Failures: "CONFIG_SYNC_INVALID: sync is not configured", "CONFIG_SYNC_LOCKED: backup vault is
// locked", "CONFIG_SYNC_CONFLICT: remote head changed while publishing" (every attempt found the
// head moved), and every called operation's error unchanged (the run records none of them in
// the stored configuration; its caller does). A failed history clean-up is only logged ("config
// sync history cleanup failed after sync", field `error`).
//
// Locking: config_sync_lock is held for the whole run, so runs never overlap; the application
// state lock only in short sections, never across a request or the retry wait. While the run
// holds the sync lock `config_sync_running` is true; on every way out, a thrown
// runtime::Cancelled included, the flag goes false before the sync lock is released, and the
// closing `configSync.changed` is sent while it is still true. Every wait honours the calling
// thread's request context and may throw runtime::Cancelled; a bundle stored as "applying" then
// stays so and the next run finishes it before it captures.
//
// sync_now_with runs sync_once and, on failure, records it in the stored configuration on top of
// what is stored then (mark_error, `retryCount` raised by one up to kMaxRetryCount,
// `nextRetryAt` a failure_backoff from now), sends `configSync.changed` and hands the run's
// failure back; a failure to load or save the configuration replaces it (and sends nothing).
// Without a stored configuration nothing is saved but the notification is still sent. A success
// hands back the public state. It holds the state lock from loading to notifying, after the run
// released its locks.
//
// The background loop (run_sync_loop) is started by the serve loop right after the reader
// thread, on a thread of its own with a cancellable context; it runs until that context is
// cancelled at shutdown and never ends on its own while the host serves. Cancellation surfaces
// as runtime::Cancelled from its waits; the thread that runs it catches that, and a run in
// progress is abandoned at its current wait (the flag lowered and the sync lock released while
// unwinding, before the serve loop shuts the state down). Every kTickPeriod it asks
// sync_if_enabled, which runs sync_now_with quietly when automatic sync is due. The loop never
// takes the sync lock itself and logs nothing of the results (failures are in the stored
// configuration).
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

// Whether an automatic run is due, decided under the state lock from the stored configuration,
// the vault key and a fresh capture (a first-seen local change is recorded in
// `localChangeSeenAt`, a vanished one cleared); when it is, sync_now_with with NoSyncProgress
// after the state lock is released. None when no run was due, else the result of the run; a
// failure of the decision itself is that result.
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
