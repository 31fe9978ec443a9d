// Counting semaphore with FIFO waiters.
//
//   runtime::Semaphore slots(32);
//   auto permit = slots.try_acquire();          // never waits; nullopt when none is free
//   auto p = slots.acquire_for(30s, 64);        // bounded FIFO wait
//   if (!p && p.error().kind == runtime::AcquireError::kQueueFull) ...
//
// Permits are RAII: dropping a Permit returns its unit, handing it straight to the oldest waiter
// when there is one. A Permit keeps the semaphore's shared state alive, so it may outlive the
// Semaphore object. Waiters are served strictly in arrival order; try_acquire() does not jump
// the queue (it fails while anyone is waiting). A waiter that gives up (timeout, cancellation,
// deadline) leaves the queue cleanly; a unit handed to it at that moment is passed on.
//
// A unit handed to a waiter is signalled after the semaphore's mutex is released (waiter nodes
// are shared with the queue for that reason).
//
// Thread safety: all members are thread-safe. Permit objects are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/condvar.h"

namespace runtime {

namespace detail {
struct SemaphoreState;
}

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Returns the unit early; idempotent.
  void release();
  bool valid() const { return s_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> s_;
};

struct AcquireError {
  enum Kind {
    kQueueFull,  // max_waiters were already waiting; refused at once
    kTimedOut,   // the wait's time limit passed
  };
  Kind kind;
  // For kQueueFull: the number of waiters counting the refused one (max_waiters + 1).
  size_t queued = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody is waiting; never waits.
  std::optional<Permit> try_acquire();
  // Waits in FIFO order without a time limit; throws Cancelled when the context ends first.
  Permit acquire(const RequestCtx* ctx = current_ctx());
  // Bounded FIFO wait: a permit at once when one is free and nobody waits; kQueueFull at once
  // when `max_waiters` callers are already waiting; else waits up to `timeout` (kTimedOut).
  // Throws Cancelled when the context ends first (queue left cleanly).
  std::expected<Permit, AcquireError> acquire_for(std::chrono::milliseconds timeout,
                                                  size_t max_waiters,
                                                  const RequestCtx* ctx = current_ctx());
  std::expected<Permit, AcquireError> acquire_until(TimePoint until, size_t max_waiters,
                                                    const RequestCtx* ctx = current_ctx());

  size_t available() const;
  size_t waiters() const;
  // Adds units (for example to grow a budget); hands them to waiters first.
  void add_permits(size_t n);

 private:
  std::expected<Permit, AcquireError> acquire_impl(std::optional<TimePoint> until,
                                                   std::optional<size_t> max_waiters,
                                                   const RequestCtx* ctx);
  std::shared_ptr<detail::SemaphoreState> s_;
};

namespace detail {
struct SemaphoreWaiter {
  bool granted = false;
  CondVar cv;
};
struct SemaphoreState {
  std::mutex mu;
  size_t available = 0;
  std::deque<std::shared_ptr<SemaphoreWaiter>> queue;  // arrival order
  // Returns one unit: to the oldest waiter (returned, for the caller to notify once it has
  // released mu), else to the pool (null returned). Caller holds mu.
  std::shared_ptr<SemaphoreWaiter> release_locked();
};
}  // namespace detail

}  // namespace runtime
