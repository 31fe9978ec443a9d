#include "drain.h"

#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdint>

#include "platform/desktop.h"

namespace tactile {
namespace {

// How soon a drain is tried again while a call of another thread holds the desktop.
constexpr std::uint64_t kBusyRetryMs = 10;
constexpr int kPollEvents = UV_READABLE | UV_DISCONNECT;

// One per environment whose call started the desktop's notifications: a poll of their
// descriptor (a duplicate it owns, so it never watches a number reused by others) and a timer
// for taking them in again; freed once libuv closed both.
struct Drain {
  uv_poll_t poll{};
  uv_timer_t again{};
  int fd = -1;
  int open_handles = 2;
  napi_async_cleanup_hook_handle cleanup = nullptr;
};

// This thread's environment's drain (each environment runs on its own thread).
thread_local Drain* t_drain = nullptr;

void Readable(uv_poll_t* poll, int status, int events);
void Again(uv_timer_t* timer);

// Takes in what waits; while some are left, or the desktop is busy, it stops watching and tries
// again from the timer, so that a descriptor still readable never makes the loop spin.
void Take(Drain* d) {
  switch (platform::DrainDesktop()) {
    case platform::Drained::kAll:
      uv_poll_start(&d->poll, kPollEvents, Readable);
      return;
    case platform::Drained::kSomeLeft:
      uv_poll_stop(&d->poll);
      uv_timer_start(&d->again, Again, 0, 0);
      return;
    case platform::Drained::kBusy:
      uv_poll_stop(&d->poll);
      uv_timer_start(&d->again, Again, kBusyRetryMs, 0);
      return;
  }
}

void Again(uv_timer_t* timer) { Take(static_cast<Drain*>(timer->data)); }

void Closed(uv_handle_t* handle) {
  auto* d = static_cast<Drain*>(handle->data);
  if (--d->open_handles > 0) return;
  ::close(d->fd);
  if (d->cleanup != nullptr) napi_remove_async_cleanup_hook(d->cleanup);
  delete d;
}

void Stop(Drain* d) {
  if (t_drain == d) t_drain = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&d->poll), Closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&d->again), Closed);
}

// True once the connection's far end has closed: the descriptor then stays readable for good.
bool Ended(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Readable(uv_poll_t* poll, int status, int events) {
  auto* d = static_cast<Drain*>(poll->data);
  Take(d);
  if (status < 0 || (events & UV_DISCONNECT) != 0 || Ended(d->fd)) Stop(d);
}

// The environment ends: both handles are closed on its loop, which runs their close callbacks.
void EndDrain(napi_async_cleanup_hook_handle /*handle*/, void* data) {
  Stop(static_cast<Drain*>(data));
}

}  // namespace

void KeepDraining(napi_env env) {
  if (t_drain != nullptr) {
    uv_timer_start(&t_drain->again, Again, 0, 0);
    return;
  }
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  const int fd = platform::DesktopNotificationFd();
  if (fd < 0) return;
  auto* d = new Drain;
  d->fd = fd;
  d->poll.data = d;
  d->again.data = d;
  if (uv_poll_init(loop, &d->poll, fd) != 0) {
    ::close(fd);
    delete d;
    return;
  }
  uv_timer_init(loop, &d->again);
  // Neither handle alone keeps the process running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&d->poll));
  uv_unref(reinterpret_cast<uv_handle_t*>(&d->again));
  t_drain = d;
  if (napi_add_async_cleanup_hook(env, EndDrain, d, &d->cleanup) != napi_ok) {
    d->cleanup = nullptr;
    Stop(d);
    return;
  }
  uv_poll_start(&d->poll, kPollEvents, Readable);
  uv_timer_start(&d->again, Again, 0, 0);
}

}  // namespace tactile
