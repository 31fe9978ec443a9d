// Between calls: the desktop's notifications are taken in on the JavaScript thread while no call
// runs (platform::DrainDesktop), through that thread's event loop: whenever the desktop's
// notification descriptor becomes readable, once after each call, and on the loop's next turn
// while a drain leaves some. The loop's handles do not keep the process alive, and they end with
// their environment, or when the desktop's connection ends.
//
// Thread safety: call from the JavaScript thread of `env` only.
#pragma once

#include <node_api.h>

namespace tactile {

// After each call: takes in what the call left, and starts watching the desktop's notifications
// once the desktop has some to watch.
void KeepDraining(napi_env env);

}  // namespace tactile
