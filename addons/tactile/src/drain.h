// Between calls: the desktop's notifications are taken in on the JavaScript thread while no call
// runs (platform::DrainDesktop, every platform::kDrainPeriod, and on the loop's next turn while
// some are left), through a timer of that thread's event loop. The timer does not keep the process
// alive, and it ends with its environment.
//
// Thread safety: call from the JavaScript thread of `env` only.
#pragma once

#include <node_api.h>

namespace tactile {

// After each call: starts the environment's drain timer once the desktop wants it; later calls
// do nothing.
void KeepDraining(napi_env env);

}  // namespace tactile
