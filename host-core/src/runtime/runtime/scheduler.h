// Scheduler: a fixed set of warm threads running jobs from one FIFO run queue, keeping about one
// of them runnable at a time.
//
//   runtime::Scheduler s({.threads = 32, .name = "tarn-rpc"});
//   s.submit([](size_t thread) { ... });   // never waits
//
// Short jobs that all take one lock go fastest on one thread after another, not on many at
// once: with several runnable threads on one short critical section, every hand-over of the lock
// is a sleep and a wake. So:
//   - a thread that finishes a job takes the next queued one without sleeping, unless another
//     thread of the set is running a job that started less than `stall` ago: then it parks,
//     so that the set comes back to one runnable thread after a burst of two;
//   - a parked thread is woken only when no thread of the set is runnable;
//   - a thread about to sleep in a kit wait (handoff.h) stops counting as runnable and, when
//     that leaves none and work is queued, wakes a parked thread for it; when the wait ends it
//     counts again (and parks after its job while the other one makes progress);
//   - a watchdog wakes one more thread when the oldest queued job has not started within `stall`
//     of its queueing or of the last start (a job that computes for long without waiting), so no
//     job waits long behind another.
// Parked threads are woken most recently parked first (their caches are warm), and a woken
// thread is handed the oldest queued job directly. Jobs start in submission order.
//
// Every wake is issued after the scheduler's mutex is released. The watchdog ticks about once per
// `stall` while work arrives and sleeps without a timeout once the set has been idle for a while.
// Two optional hooks let the owner finish work that a thread put off while it had more jobs to
// run: `before_sleep` on a thread of the set about to sleep, `on_watch` on each watchdog tick.
//
// A job receives the index of its thread (0 .. threads-1), so that per-thread resources can be
// kept outside. An exception escaping a job is logged and the thread goes on.
//
// Thread safety: submit() and the counters from any thread; stop() from one thread that is not
// one of the set's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/handoff.h"

namespace runtime {

class Scheduler {
 public:
  using Job = std::move_only_function<void(size_t thread)>;

  struct Options {
    size_t threads = 1;
    std::string name = "velt-sched";  // threads are named "<name>-<i>" (cut to 15 bytes)
    Clock::duration stall = std::chrono::milliseconds(1);
    // Called on a thread of the set just before it sleeps (it parks, or sleeps in a hand-off
    // wait), never under the scheduler's mutex: for work the thread put off while it had more
    // jobs to run.
    std::function<void()> before_sleep{};
    // Called on the watchdog thread each time it looks at the queue (about once per `stall`
    // while jobs arrive), never under the scheduler's mutex.
    std::function<void()> on_watch{};
  };

  explicit Scheduler(Options options);
  ~Scheduler();  // stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues the job; never waits. After stop() the job is dropped.
  void submit(Job job);

  // Lets every queued job run, then ends the threads and joins them. Idempotent.
  void stop();

  // True when a job is queued and not yet started (without taking the scheduler's mutex, so
  // the answer may be just out of date).
  bool has_queued() const { return queued_count_.load(std::memory_order_relaxed) != 0; }

  // Diagnostics and tests.
  size_t runnable() const;  // threads neither parked nor asleep in a hand-off wait
  size_t parked() const;
  size_t queued() const;

 private:
  struct Entry {
    Job job;
    TimePoint queued_at;
  };
  enum class State {
    kParked,
    kRunning,  // runnable: in a job or between jobs
    kBlocked,  // in a job, asleep in a hand-off wait
  };
  // Where a parked thread sleeps until a waker releases it. No spinning before the sleep: a
  // spinner takes the CPU that the threads it waits for need.
  struct Parker {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void acquire() {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released; });
      released = false;
    }
    void release() {
      {
        std::lock_guard lk(mu);
        released = true;
      }
      cv.notify_one();
    }
  };
  struct Worker final : BlockHook {
    Scheduler* owner = nullptr;
    size_t index = 0;
    Parker wake;
    // Guarded by the scheduler's mutex.
    State state = State::kParked;
    TimePoint job_started{};  // when its current (or last) job started
    Entry handed;  // set by the waker together with the release of `wake`
    bool has_handed = false;
    std::thread thread;
    void blocking() noexcept override;
    void unblocked() noexcept override;
  };

  void worker_main(Worker& w);
  void watchdog_main();
  // Pops the oldest job and hands it to the most recently parked thread, counting that thread
  // runnable; the caller releases its parker after unlocking. Null when nothing is queued
  // or no thread is parked. Caller holds mu_.
  Worker* wake_one_locked(TimePoint now);
  // True when a thread other than `w` is running a job that started less than stall_ ago.
  // Caller holds mu_.
  bool other_progressing_locked(const Worker& w, TimePoint now) const;
  void on_blocking(Worker& w);
  void on_unblocked(Worker& w);

  const Clock::duration stall_;
  const std::function<void()> before_sleep_;
  const std::function<void()> on_watch_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  std::atomic<size_t> queued_count_{0};  // queue_.size(), for has_queued()
  std::vector<Worker*> parked_;  // most recently parked last
  size_t runnable_ = 0;
  TimePoint last_start_{};   // when a queued job last started
  TimePoint last_submit_{};  // when a job was last queued
  bool watchdog_idle_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::condition_variable watchdog_cv_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::thread watchdog_;
};

}  // namespace runtime
