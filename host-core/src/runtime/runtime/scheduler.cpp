#include "runtime/scheduler.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "runtime/thread.h"

namespace runtime {

namespace {
// The watchdog stops ticking once nothing has been queued for this long; the next submit wakes it.
constexpr auto kWatchdogIdleAfter = std::chrono::milliseconds(100);
}  // namespace

Scheduler::Scheduler(Options options)
    : stall_(options.stall),
      before_sleep_(std::move(options.before_sleep)),
      on_watch_(std::move(options.on_watch)) {
  const size_t n = options.threads == 0 ? 1 : options.threads;
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->owner = this;
    w->index = i;
    workers_.push_back(std::move(w));
  }
  // Every thread starts parked (thread 0 first in line), so even the first jobs find exactly
  // the rules above and never a crowd of threads that have not parked yet.
  for (size_t i = n; i-- > 0;) parked_.push_back(workers_[i].get());
  for (size_t i = 0; i < n; ++i) {
    Worker& w = *workers_[i];
    const std::string name = thread_name_for_os(options.name + "-" + std::to_string(i));
    w.thread = std::thread([this, &w, name] {
      set_current_thread_name(name);
      worker_main(w);
    });
  }
  watchdog_ = std::thread([this, name = thread_name_for_os(options.name + "-watch")] {
    set_current_thread_name(name);
    watchdog_main();
  });
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::submit(Job job) {
  const TimePoint now = Clock::now();
  Worker* wake = nullptr;
  bool poke_watchdog = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(Entry{std::move(job), now});
    queued_count_.store(queue_.size(), std::memory_order_relaxed);
    last_submit_ = now;
    if (runnable_ == 0) wake = wake_one_locked(now);
    if (watchdog_idle_) {
      watchdog_idle_ = false;
      poke_watchdog = true;
    }
  }
  if (wake) wake->wake.release();
  if (poke_watchdog) watchdog_cv_.notify_one();
}

void Scheduler::stop() {
  std::vector<Worker*> wake;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    // Parked threads come back to run what is queued and then end; each counts as runnable.
    wake.swap(parked_);
    runnable_ += wake.size();
    for (Worker* w : wake) w->state = State::kRunning;
  }
  for (Worker* w : wake) w->wake.release();
  watchdog_cv_.notify_all();
  for (auto& w : workers_) w->thread.join();
  watchdog_.join();
}

size_t Scheduler::runnable() const {
  std::lock_guard lk(mu_);
  return runnable_;
}

size_t Scheduler::parked() const {
  std::lock_guard lk(mu_);
  return parked_.size();
}

size_t Scheduler::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

Scheduler::Worker* Scheduler::wake_one_locked(TimePoint now) {
  if (queue_.empty() || parked_.empty()) return nullptr;
  Worker* w = parked_.back();
  parked_.pop_back();
  w->handed = std::move(queue_.front());
  w->has_handed = true;
  w->state = State::kRunning;
  w->job_started = now;
  queue_.pop_front();
  queued_count_.store(queue_.size(), std::memory_order_relaxed);
  last_start_ = now;
  ++runnable_;
  return w;
}

bool Scheduler::other_progressing_locked(const Worker& w, TimePoint now) const {
  for (const auto& other : workers_) {
    if (other.get() != &w && other->state == State::kRunning && now - other->job_started < stall_)
      return true;
  }
  return false;
}

void Scheduler::worker_main(Worker& w) {
  set_block_hook(&w);
  w.wake.acquire();  // parked from the start: the waker has counted us runnable
  std::unique_lock lk(mu_);
  for (;;) {
    Job job;
    if (w.has_handed) {
      job = std::move(w.handed.job);
      w.handed = Entry{};
      w.has_handed = false;
    } else if (!queue_.empty() &&
               (runnable_ == 1 || stopping_ || !other_progressing_locked(w, Clock::now()))) {
      job = std::move(queue_.front().job);
      queue_.pop_front();
      queued_count_.store(queue_.size(), std::memory_order_relaxed);
      last_start_ = w.job_started = Clock::now();
    } else if (queue_.empty() && stopping_) {
      --runnable_;
      break;
    } else {
      // Nothing to do, or another thread is making progress on the queue: park until a waker
      // hands over a job (or stop() calls everyone back).
      w.state = State::kParked;
      --runnable_;
      parked_.push_back(&w);
      lk.unlock();
      if (before_sleep_) before_sleep_();
      w.wake.acquire();
      lk.lock();
      continue;
    }
    lk.unlock();
    try {
      job(w.index);
    } catch (const Cancelled& c) {
      spdlog::error("scheduled job ended by cancellation: {}", c.what());
    } catch (const std::exception& e) {
      spdlog::error("scheduled job failed: {}", e.what());
    } catch (...) {
      spdlog::error("scheduled job failed with an unknown exception");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lk.lock();
  }
  lk.unlock();
  set_block_hook(nullptr);
}

void Scheduler::Worker::blocking() noexcept { owner->on_blocking(*this); }
void Scheduler::Worker::unblocked() noexcept { owner->on_unblocked(*this); }

void Scheduler::on_blocking(Worker& w) {
  Worker* wake = nullptr;
  {
    std::lock_guard lk(mu_);
    w.state = State::kBlocked;
    --runnable_;
    if (runnable_ == 0) wake = wake_one_locked(Clock::now());
  }
  if (wake) wake->wake.release();
  if (before_sleep_) before_sleep_();
}

void Scheduler::on_unblocked(Worker& w) {
  std::lock_guard lk(mu_);
  w.state = State::kRunning;
  ++runnable_;
}

void Scheduler::watchdog_main() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (on_watch_) {
      lk.unlock();
      on_watch_();
      lk.lock();
      if (stopping_) break;
    }
    const TimePoint now = Clock::now();
    if (queue_.empty()) {
      if (now - last_submit_ >= kWatchdogIdleAfter) {
        watchdog_idle_ = true;
        watchdog_cv_.wait(lk, [&] { return !watchdog_idle_ || stopping_; });
      } else {
        watchdog_cv_.wait_until(lk, now + stall_);
      }
      continue;
    }
    const TimePoint since = std::max(queue_.front().queued_at, last_start_);
    if (now - since < stall_) {
      watchdog_cv_.wait_until(lk, since + stall_);
      continue;
    }
    // The oldest job has waited a whole period without any job starting: one more thread.
    if (Worker* w = wake_one_locked(now)) {
      lk.unlock();
      w->wake.release();
      lk.lock();
    } else {
      watchdog_cv_.wait_until(lk, now + stall_);  // every thread is busy; look again later
    }
  }
}

}  // namespace runtime
