#include "runtime/blocking_pool.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "runtime/spin.h"
#include "runtime/thread.h"

namespace runtime {

BlockingPool::BlockingPool(size_t threads, std::string name, std::chrono::microseconds linger)
    : linger_(linger) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    const std::string thread_name = thread_name_for_os(name + "-" + std::to_string(i));
    threads_.emplace_back([this, thread_name] {
      set_current_thread_name(thread_name);
      worker();
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
  }
  cv_.notify_one();
}

size_t BlockingPool::queued() const { return queued_.load(std::memory_order_acquire); }

void BlockingPool::worker() {
  // Jobs never see a request context: they run to their end whatever happens to the requester.
  CtxScope no_ctx(nullptr);
  bool after_job = false;
  for (;;) {
    std::move_only_function<void()> job;
    if (after_job && linger_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + linger_;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i) cpu_relax();
      }
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait(
          lk, [&] { return stopping_ || !jobs_.empty(); }, nullptr);
      if (jobs_.empty()) return;  // stopping, and everything queued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    }
    after_job = true;
    try {
      job();
    } catch (const Cancelled& c) {
      spdlog::error("blocking pool job ended by cancellation: {}", c.what());
    } catch (const std::exception& e) {
      spdlog::error("blocking pool job failed: {}", e.what());
    } catch (...) {
      spdlog::error("blocking pool job failed with an unknown exception");
    }
  }
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(8, "velt-blocking");
  return pool;
}

}  // namespace runtime
