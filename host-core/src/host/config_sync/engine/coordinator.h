// The configuration-sync background loop.
//
// Started by the serve loop right after the reader thread, on a thread of its own with a
// cancellable context; it runs until that context is cancelled at shutdown and never ends on
// its own while the host serves. Cancellation surfaces as runtime::Cancelled from its waits;
// the thread that runs it catches that.
//
// For now the loop has no sync work to schedule: it only waits for its cancellation.
#pragma once

#include "serve/outgoing.h"
#include "serve/state.h"

namespace config_sync::engine::coordinator {

void background_sync_loop(state::SharedStateHandle state, rpc::Outgoing out);

}  // namespace config_sync::engine::coordinator
