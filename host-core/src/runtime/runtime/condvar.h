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
// Notifying: change the predicate's data under the mutex, release the mutex, then notify. The
// CondVar must outlive the notify call, so a waiter's node that lives on the waiter's stack must
// not be notified after the waiter may have left (keep such nodes in shared ownership).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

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
      if (ctx) {
        std::stop_token token = ctx->stop_token();
        if (wake)
          cv_.wait_until(lock, token, *wake, [&] { return pred(); });
        else
          cv_.wait(lock, token, [&] { return pred(); });
      } else {
        if (wake)
          cv_.wait_until(lock, *wake, [&] { return pred(); });
        else
          cv_.wait(lock, [&] { return pred(); });
      }
    }
  }

  std::condition_variable_any cv_;
  bool handoff_;
};

}  // namespace runtime
