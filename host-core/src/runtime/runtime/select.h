// Waiting on two sources at once: a one-shot answer and a watched value, as a tool call waits for
// the user's permission answer and for its own abort switch.
//
//   auto which = runtime::wait_either(answer_rx, abort_rx, [](bool v) { return v; });
//   if (which && *which == runtime::Either::kFirst) { auto decision = answer_rx.recv(); ... }
//
// One kit wait (a poll over both sources' wake-up descriptors and the request context), no
// polling loop: it sleeps until one side moves, hands off the thread's turn while asleep, and
// throws Cancelled when the context ends. When both sides are ready at the moment it looks, one
// is picked at random, so neither can starve the other.
//
// Thread safety: the calling thread owns both receivers for the length of the wait; the senders
// may act from any thread.
#pragma once

#include <poll.h>

#include <memory>
#include <random>

#include "error.h"
#include "runtime/cancel.h"
#include "runtime/io.h"
#include "runtime/oneshot.h"
#include "runtime/wake_fd.h"
#include "runtime/watch.h"

namespace runtime {

enum class Either { kFirst, kSecond };

namespace detail {
inline bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}
}  // namespace detail

// Waits until `first` is ready (a value, or closed: recv() then returns at once) or `pred` holds
// for the current value of `second`. A watch whose sender went without satisfying `pred` never
// becomes ready. Marks nothing seen and takes no value. Throws Cancelled when the context ends
// first. Error: no wake-up descriptor could be made, or the poll failed.
template <class T, class W, class Pred>
Result<Either> wait_either(OneShotReceiver<T>& first, const WatchReceiver<W>& second, Pred pred,
                           const RequestCtx* ctx = current_ctx()) {
  auto made = WakeFd::make();
  if (!made) return fail(std::move(made.error()));
  auto first_fd = std::make_shared<const WakeFd>(std::move(*made));
  first.set_waker(first_fd);
  struct Unregister {
    OneShotReceiver<T>& rx;
    ~Unregister() { rx.set_waker(nullptr); }
  } unregister{first};
  auto second_wake = second.wakeup();
  if (!second_wake) return fail(std::move(second_wake.error()));

  for (;;) {
    const bool a = first.ready();
    const bool b = static_cast<bool>(pred(second.borrow()));
    if (a && b) return detail::coin_flip() ? Either::kFirst : Either::kSecond;
    if (a) return Either::kFirst;
    if (b) return Either::kSecond;
    // A gone sender leaves its descriptor readable for good; it can bring nothing new.
    pollfd fds[2] = {{first_fd->fd(), POLLIN, 0},
                     {second.sender_alive() ? second_wake->fd() : -1, POLLIN, 0}};
    auto waited = wait_fds(fds, std::nullopt, ctx);
    if (!waited) return fail(std::move(waited.error()));
    first_fd->clear();
    second_wake->clear();
  }
}

}  // namespace runtime
