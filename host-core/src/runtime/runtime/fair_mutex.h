// FairMutex: a mutual-exclusion lock granted strictly in arrival order.
//
// The application state sits behind one of these, so a burst of requests is served first come,
// first served. Waiting honours the request context (see cancel.h): a waiter whose context is
// cancelled or whose deadline passes leaves the queue cleanly by throwing Cancelled; a grant is
// never lost (if the lock was handed to a waiter at the moment it gave up, it is passed on to
// the next waiter).
//
// Not recursive. Unlock may happen on another thread than lock (the lock is not owned by a
// thread). Prefer FairLock (RAII) or FairGuarded<T>.
//
// Waiting for the lock does not hand off the thread's turn by default (handoff.h): the state
// lock's holders are short and runnable. A lock held across long waits (for example one held for
// a whole configuration-sync run) is made with Handoff::kYes.
//
// The grant is signalled after the internal mutex is released, so the woken waiter never
// blocks on it straight away; waiter nodes are shared with the queue for that reason.
//
// Thread safety: all members are thread-safe. Lock order (system-wide): the state lock first,
// then a module's own lock; never the reverse.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/condvar.h"
#include "runtime/handoff.h"

namespace runtime {

class FairMutex {
 public:
  explicit FairMutex(Handoff handoff = Handoff::kNo) : handoff_(handoff) {}
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits in FIFO order for the lock. Throws Cancelled (queue left, nothing held) when the
  // context gives up first.
  void lock(const RequestCtx* ctx = current_ctx());
  // Takes the lock only when it is free and nobody is queued.
  bool try_lock();
  // As lock(), but gives up at `until` and returns false (queue left, nothing held).
  bool lock_until(TimePoint until, const RequestCtx* ctx = current_ctx());
  // Releases the lock, handing it to the oldest waiter if any. Precondition: held.
  void unlock();

  // Number of threads waiting (for tests and diagnostics).
  size_t waiters() const;

 private:
  struct Waiter {
    explicit Waiter(Handoff h) : cv(h) {}
    bool granted = false;
    CondVar cv;
  };
  bool acquire(std::optional<TimePoint> until, const RequestCtx* ctx);

  const Handoff handoff_;
  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;  // arrival order
};

// RAII holder of a FairMutex. Constructing waits (may throw Cancelled).
class FairLock {
 public:
  explicit FairLock(FairMutex& m, const RequestCtx* ctx = current_ctx()) : m_(&m) { m.lock(ctx); }
  // Adopts a lock already held by the caller.
  FairLock(FairMutex& m, std::adopt_lock_t) : m_(&m) {}
  ~FairLock() {
    if (m_) m_->unlock();
  }
  FairLock(FairLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  FairLock& operator=(FairLock&& o) noexcept {
    if (this != &o) {
      if (m_) m_->unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Releases early; the destructor then does nothing.
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }
  bool owns_lock() const { return m_ != nullptr; }

 private:
  FairMutex* m_;
};

// A value that can only be reached while its FairMutex is held.
//   runtime::FairGuarded<AppState> state;
//   auto g = state.lock();   // may throw Cancelled
//   g->field = ...;
template <class T>
class FairGuarded {
 public:
  template <class... Args>
  explicit FairGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // Releases the lock early; the guard must not be dereferenced afterwards.
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class FairGuarded;
    Guard(FairLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    FairLock lock_;
    T* value_;
  };

  Guard lock(const RequestCtx* ctx = current_ctx()) { return Guard(FairLock(mu_, ctx), &value_); }
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return Guard(FairLock(mu_, std::adopt_lock), &value_);
  }
  std::optional<Guard> lock_until(TimePoint until, const RequestCtx* ctx = current_ctx()) {
    if (!mu_.lock_until(until, ctx)) return std::nullopt;
    return Guard(FairLock(mu_, std::adopt_lock), &value_);
  }

  FairMutex& mutex() { return mu_; }

 private:
  FairMutex mu_;
  T value_;
};

}  // namespace runtime
