// The configuration-sync run and the background loop.
//
// sync_once performs one synchronisation with the WebDAV remote: capture the local
// configuration, read the remote side (the strict head, or every device's tip in append-only
// mode), merge three ways against the base (the revision last applied here), and either record
// that everything is up to date or upload the merged result as a new revision, publish it,
// store it as the pending bundle in journal state "applying", apply it, and in strict mode prune
// old history. A strict publish that finds the head moved starts the attempt again from the
// capture, at most three attempts, waiting 50 + 50 x attempt + (r mod 31) ms after each (r a
// random byte); after the third: "CONFIG_SYNC_CONFLICT: remote head changed while publishing".
//
// What the run writes itself: `lastRunAt` (every attempt that gets past the capture) and, on
// the up-to-date path, the success fields; the apply writes them otherwise (sync_model.h). The
// new revision lists exactly the resources its entities use, and only those are uploaded and
// kept in the bundle. The bundle is checked against the local size limit before anything is
// uploaded, so a merge too large to store here publishes nothing.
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
// The background loop is started by the serve loop right after the reader thread, on a thread
// of its own with a cancellable context; it runs until that context is cancelled at shutdown and
// never ends on its own while the host serves. Cancellation surfaces as runtime::Cancelled from
// its waits; the thread that runs it catches that. For now the loop has no sync work to
// schedule: it only waits for its cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "config_sync/engine/progress.h"
#include "config_sync/engine/sync_model.h"
#include "error.h"
#include "serve/outgoing.h"
#include "serve/state.h"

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

void background_sync_loop(state::SharedStateHandle state, rpc::Outgoing out);

}  // namespace config_sync::engine::coordinator
