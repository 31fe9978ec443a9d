#include "config_sync/engine/coordinator.h"

#include <mutex>

#include "runtime/condvar.h"

namespace config_sync::engine::coordinator {

void background_sync_loop(state::SharedStateHandle state, rpc::Outgoing out) {
  (void)state;
  (void)out;
  // Wait until the context is cancelled; the wait throws Cancelled then.
  std::mutex mu;
  runtime::CondVar cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
}

}  // namespace config_sync::engine::coordinator
