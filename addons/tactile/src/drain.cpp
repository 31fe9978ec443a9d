#include "drain.h"

#include <uv.h>

#include <cstdint>

#include "platform/desktop.h"

namespace tactile {
namespace {

// Whether this thread's environment has its timer (each environment runs on its own thread).
thread_local bool t_started = false;

// One per environment whose call started the desktop's notifications; freed once libuv closed
// its timer.
struct DrainTimer {
  uv_timer_t timer{};
  napi_async_cleanup_hook_handle cleanup = nullptr;
};

// Every period, and again on the loop's next turn while a drain leaves notifications waiting.
void Tick(uv_timer_t* timer) {
  if (platform::DrainDesktop()) {
    const auto period = static_cast<std::uint64_t>(platform::kDrainPeriod.count());
    uv_timer_start(timer, Tick, 0, period);
  }
}

void Closed(uv_handle_t* handle) {
  auto* drain = static_cast<DrainTimer*>(handle->data);
  napi_remove_async_cleanup_hook(drain->cleanup);
  delete drain;
}

// The environment ends: the timer is closed on its loop, which runs the close callback.
void EndDrain(napi_async_cleanup_hook_handle /*handle*/, void* data) {
  auto* drain = static_cast<DrainTimer*>(data);
  t_started = false;
  uv_timer_stop(&drain->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&drain->timer), Closed);
}

}  // namespace

void KeepDraining(napi_env env) {
  if (t_started || !platform::DesktopWantsDrain()) return;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* drain = new DrainTimer;
  drain->timer.data = drain;
  if (uv_timer_init(loop, &drain->timer) != 0) {
    delete drain;
    return;
  }
  const auto period = static_cast<std::uint64_t>(platform::kDrainPeriod.count());
  uv_timer_start(&drain->timer, Tick, period, period);
  // The timer alone never keeps the process running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&drain->timer));
  if (napi_add_async_cleanup_hook(env, EndDrain, drain, &drain->cleanup) != napi_ok) {
    uv_timer_stop(&drain->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&drain->timer),
             [](uv_handle_t* handle) { delete static_cast<DrainTimer*>(handle->data); });
    return;
  }
  t_started = true;
}

}  // namespace tactile
