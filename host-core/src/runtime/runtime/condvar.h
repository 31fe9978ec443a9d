// A condition variable whose waits honour the request context.
//
// This is the one building block of the kit's waits and the sanctioned way for other modules
// to wait on a predicate of their own (for example an admission queue): it wakes when notified,
// when the context is cancelled, at the context's deadline and at an optional explicit time.
//
// Rules: the caller holds `lock` (a std::unique_lock<std::mutex> on the mutex that guards the
// predicate's data) around every call; `pred` is evaluated with the lock held. When a wait
// throws Cancelled the lock is held again, so RAII cleanup under it is safe.
//
// The context used is the explicit `ctx` argument when given, else runtime::current_ctx();
// a null context means "wait without cancellation".
//
// A wait that is about to sleep hands off the thread's turn (handoff.h) unless the CondVar was
// made with Handoff::kNo; the hook runs with `lock` released for that moment, so a wake it
// issues is never issued under the caller's mutex.
//
// Notifying: change the predicate's data under the mutex, release the mutex, then notify (a
// woken waiter then finds the mutex free). The CondVar must outlive the notify call, so a
// waiter's node that lives on the waiter's stack must not be notified after the waiter may have
// left (keep such nodes in shared ownership). A cancellation wakes its waiter from the
// cancelling thread, which briefly takes the waiter's mutex: never call RequestCtx::cancel()
// while holding a mutex that a kit wait uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "runtime/cancel.h"
#include "runtime/handoff.h"

namespace runtime {

namespace detail {
// Decides whether a wait may go on: throws Cancelled when `ctx` is cancelled or its deadline
// has passed (and came no later than `until`); returns false when `until` has passed; else true.
bool may_wait(const RequestCtx* ctx, std::optional<TimePoint> until);
// The earlier of the context deadline and `until`.
std::optional<TimePoint> earliest(const RequestCtx* ctx, std::optional<TimePoint> until);
}  // namespace detail

class CondVar {
 public:
  explicit CondVar(Handoff handoff = Handoff::kYes) : handoff_(handoff == Handoff::kYes) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  // Waits until pred() holds. Throws Cancelled when the context is cancelled or its deadline
  // passes first. A predicate that already holds returns at once, even on a cancelled context.
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred, const RequestCtx* ctx = current_ctx()) {
    (void)wait_impl(lock, std::nullopt, pred, ctx);
  }

  // As wait(), but also gives up at `until`: returns true when pred() holds, false when `until`
  // passed first. Throws Cancelled when the context ends first (a context deadline at or before
  // `until` counts as the context ending).
  // A null `until` waits without an explicit limit.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> until, Pred pred,
                  const RequestCtx* ctx = current_ctx()) {
    return wait_impl(lock, until, pred, ctx);
  }

  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d, Pred pred,
                const RequestCtx* ctx = current_ctx()) {
    return wait_impl(lock, Clock::now() + d, pred, ctx);
  }

 private:
  // Wakes the sleeping waiter when its context is cancelled. Taking the waiter's mutex before
  // notifying means the waiter is either still before its last look at the context (and sees
  // the cancellation) or asleep (and gets the notification). It does nothing while it is being
  // registered: a callback run then runs on the waiter's own thread, which holds that mutex
  // and looks at the context right afterwards anyway.
  struct CancelWake {
    std::condition_variable* cv;
    std::mutex* mu;
    const std::atomic<bool>* armed;
    void operator()() noexcept {
      if (!armed->load(std::memory_order_acquire)) return;
      { std::lock_guard held(*mu); }
      cv->notify_all();
    }
  };

  template <class Pred>
  bool wait_impl(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> until, Pred& pred,
                 const RequestCtx* ctx) {
    for (;;) {
      if (pred()) return true;
      if (!detail::may_wait(ctx, until)) return false;
      // Far-away wake-ups are cut to a day: the loop re-checks, and the clock arithmetic of the
      // underlying wait stays far from overflow.
      std::optional<TimePoint> wake = detail::earliest(ctx, until);
      const TimePoint cap = Clock::now() + std::chrono::hours(24);
      if (wake && *wake > cap) wake = cap;
      BlockHook* hook = handoff_ ? block_hook() : nullptr;
      if (hook) {
        lock.unlock();
        hook->blocking();
        lock.lock();
      }
      struct Unblocked {
        BlockHook* hook;
        ~Unblocked() {
          if (hook) hook->unblocked();
        }
      } unblocked{hook};
      sleep(lock, wake, pred, ctx);
    }
  }

  // One sleep, until notified, `wake`, or (with a context) its cancellation. Returns with the
  // lock held; the caller looks at everything again.
  template <class Pred>
  void sleep(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> wake, Pred& pred,
             const RequestCtx* ctx) {
    if (!ctx) {
      if (wake)
        cv_.wait_until(lock, *wake, [&] { return pred(); });
      else
        cv_.wait(lock, [&] { return pred(); });
      return;
    }
    std::atomic<bool> armed{false};
    std::optional<std::stop_callback<CancelWake>> on_cancel;
    on_cancel.emplace(ctx->stop_token(), CancelWake{&cv_, lock.mutex(), &armed});
    armed.store(true, std::memory_order_release);
    auto ready = [&] { return pred() || ctx->is_cancelled(); };
    if (wake)
      cv_.wait_until(lock, *wake, ready);
    else
      cv_.wait(lock, ready);
    // A callback that is running waits for the mutex, and unregistering waits for a running
    // callback: unregister with the mutex released.
    lock.unlock();
    on_cancel.reset();
    lock.lock();
  }

  std::condition_variable cv_;
  bool handoff_;
};

}  // namespace runtime
