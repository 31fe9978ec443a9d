// Hand-off of a thread's turn while it sleeps in a kit wait.
//
// The request threads (runtime/scheduler.h) keep about one of themselves runnable at a time, so a
// thread that goes to sleep must say so, or queued work would sit behind a thread that is not
// running. Every kit wait that may sleep for a while brackets its sleep with a HandoffScope:
// condition-variable waits (and so one-shot, queue, watch, semaphore, sleep and the blocking-pool
// result, which are built on them) and descriptor polls (and so reads, writes and child waits).
// Long work that waits for no lock of the kit is bracketed the same way when it may take a
// while (a device sync, a scan on a read-only database connection): queued work then gets
// another thread at once instead of after the scheduler's watchdog notices the long job.
// The scheduler installs its hook on its own threads; a thread without a hook pays one
// thread-local read per sleep.
//
// The state lock's waits do not hand off (see fair_mutex.h): a holder of that lock is short and
// runnable, and waking another thread for each of its waiters would put two runnable threads on
// one critical section, each hand-over of the lock then costing a sleep and a wake.
//
// Thread safety: the hook slot is per thread.
#pragma once

namespace runtime {

class BlockHook {
 public:
  // The calling thread is about to sleep. Called without any kit lock held.
  virtual void blocking() noexcept = 0;
  // The calling thread is awake again. May be called while the waiting primitive's own mutex is
  // held, so it must not wait for anything but its own short lock.
  virtual void unblocked() noexcept = 0;

 protected:
  ~BlockHook() = default;
};

namespace detail {
inline thread_local BlockHook* t_block_hook = nullptr;
}  // namespace detail

// Installs `hook` (null removes it) for the calling thread.
inline void set_block_hook(BlockHook* hook) { detail::t_block_hook = hook; }
inline BlockHook* block_hook() { return detail::t_block_hook; }

// Whether a kit primitive's waits hand off the thread's turn.
enum class Handoff { kYes, kNo };

// Brackets one sleep: blocking() on entry, unblocked() on exit (also when the sleep ends by an
// exception). Does nothing on a thread without a hook.
class HandoffScope {
 public:
  HandoffScope() : hook_(detail::t_block_hook) {
    if (hook_) hook_->blocking();
  }
  ~HandoffScope() {
    if (hook_) hook_->unblocked();
  }
  HandoffScope(const HandoffScope&) = delete;
  HandoffScope& operator=(const HandoffScope&) = delete;

 private:
  BlockHook* hook_;
};

}  // namespace runtime
