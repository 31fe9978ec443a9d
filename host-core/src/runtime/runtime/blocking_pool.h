// BlockingPool: a fixed set of threads for blocking work (file-tool work, checkpoint commits).
//
//   auto rx = runtime::blocking_pool().submit([&] { return commit(owed); });
//   std::optional<Status> r = rx.recv();        // waits, honouring the request context
//   // or in one step:
//   std::optional<Status> r = runtime::run_blocking([&] { return commit(owed); });
//
// Jobs run in submission order on the first free thread. A job runs to its end even when its
// requester stops waiting (its request was cancelled): the receiver is simply dropped and the
// result discarded. Jobs therefore must own (capture by value) everything they touch unless the
// requester is known to wait.
//
// A job returning void yields runtime::Done. A job should report failures as values; an
// exception escaping a job is logged and the receiver then sees nullopt (sender dropped).
// Jobs run with no request context installed.
//
// Lingering: a pool made with a `linger` time keeps each thread looking for the next job for that
// long after a job before it goes to sleep. For jobs that come one after another from a caller
// waiting for each (the index work of appends), this saves the wake-up of a sleeping thread,
// tens of microseconds on a virtual machine, at the cost of that much spinning after each job.
//
// Thread safety: submit() is thread-safe. The destructor stops accepting jobs, finishes the
// queued ones and joins the threads (a lingering thread notices within its linger time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/condvar.h"
#include "runtime/oneshot.h"

namespace runtime {

struct Done {
  bool operator==(const Done&) const = default;
};

template <class F>
using JobResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Done, std::invoke_result_t<F&>>;

class BlockingPool {
 public:
  // Starts `threads` threads (at least one) named "<name>-<i>" (cut to 15 bytes).
  explicit BlockingPool(size_t threads, std::string name = "velt-blocking",
                        std::chrono::microseconds linger = std::chrono::microseconds(0));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `fn` and returns the receiver of its result.
  template <class F>
  OneShotReceiver<JobResult<std::decay_t<F>>> submit(F&& fn) {
    using R = JobResult<std::decay_t<F>>;
    auto [tx, rx] = make_oneshot<R>();
    post([tx = std::move(tx), fn = std::forward<F>(fn)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
        fn();
        tx.send(Done{});
      } else {
        tx.send(fn());
      }
    });
    return std::move(rx);
  }

  // Queues a fire-and-forget job.
  void post(std::move_only_function<void()> job);

  size_t threads() const { return threads_.size(); }
  // Jobs queued and not yet started.
  size_t queued() const;

 private:
  void worker();

  mutable std::mutex mu_;
  CondVar cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  // jobs_.size(), kept beside it under mu_: read without mu_ by queued() and lingering threads.
  std::atomic<size_t> queued_{0};
  const std::chrono::microseconds linger_;
  std::vector<std::thread> threads_;
};

// The process-wide pool (8 threads), created on first use.
BlockingPool& blocking_pool();

// Runs `fn` on the process-wide pool and waits for its result. nullopt when the job failed by
// exception. Throws Cancelled when the context ends first; the job still runs to its end.
template <class F>
std::optional<JobResult<std::decay_t<F>>> run_blocking(F&& fn,
                                                       const RequestCtx* ctx = current_ctx()) {
  auto rx = blocking_pool().submit(std::forward<F>(fn));
  return rx.recv(ctx);
}

}  // namespace runtime
