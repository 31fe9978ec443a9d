// The application state of serve mode: one object owning the host's long-lived resources,
// shared by the serve loop, every request and the background sync loop behind one FairMutex
// (granted in arrival order).
//
// This is the least state the transport needs; the resources of the other modules (database,
// secret store, registries) join it as those modules arrive.
//
// Locking rule: every field is read and written only while the SharedState's lock is held.
#pragma once

#include <filesystem>
#include <memory>

#include "error.h"
#include "runtime/cancel.h"
#include "runtime/fair_mutex.h"

namespace state {

struct AppState {
  std::filesystem::path data_root;
  // Monotonic instant at which open() ran; uptime is measured from it.
  runtime::TimePoint started_at;
  // Set by the first matching `app.handshake`; never cleared.
  bool handshake_done = false;
  // Set by shutdown(); never cleared.
  bool shutting_down = false;

  // Opens the state for a data root whose folders already exist. Creates nothing yet.
  static Result<AppState> open(const std::filesystem::path& data_root);

  // Marks the host as shutting down: from now on every method but the handshake is refused.
  // Called once, by the serve loop, with the lock held. Cannot fail.
  void shutdown();
};

using SharedState = runtime::FairGuarded<AppState>;
// Copies go to every request and to background tasks; the state lives until the last is gone.
using SharedStateHandle = std::shared_ptr<SharedState>;

}  // namespace state
