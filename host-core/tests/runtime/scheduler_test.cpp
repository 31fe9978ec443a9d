// The request threads' scheduler: one runnable at a time, FIFO starts, hand-off when a job sleeps
// in a kit wait, the watchdog for a job that computes without waiting, and a clean stop.
#include "runtime/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "platform/fd.h"
#include "runtime/fair_mutex.h"
#include "runtime/io.h"
#include "runtime/oneshot.h"
#include "runtime/sleep.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// A stall period no test run can reach: the watchdog never steps in, so what the test sees is
// the hand-off rules alone.
constexpr auto kNever = std::chrono::hours(24);

Scheduler::Options options(size_t threads, Clock::duration stall = kNever) {
  return Scheduler::Options{.threads = threads, .name = "test-sched", .stall = stall};
}

// Counts jobs running at once and remembers the most seen.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int prev = most.load();
    while (n > prev && !most.compare_exchange_weak(prev, n)) {
    }
  }
  void leave() { --now; }
};

TEST(Scheduler, JobsThatDoNotWaitRunOneAtATimeInSubmissionOrder) {
  Scheduler s(options(8));
  ASSERT_EVENTUALLY(s.parked() == 8u);
  EXPECT_EQ(s.runnable(), 0u);
  Concurrency c;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    s.submit([&, i](size_t) {
      c.enter();
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      c.leave();
    });
  }
  ASSERT_EVENTUALLY(s.parked() == 8u && s.queued() == 0u);
  std::lock_guard g(mu);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(c.most.load(), 1);
  EXPECT_EQ(s.runnable(), 0u);
}

// The job that waits for another job's answer in a kit wait hands its turn on, so the other job
// runs although a thread is "busy"; without the hand-off (and with no watchdog) it would wait
// forever.
TEST(Scheduler, AJobAsleepInAKitWaitHandsOff) {
  Scheduler s(options(4));
  ASSERT_EVENTUALLY(s.parked() == 4u);
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<int> got{0};
  std::atomic<bool> waiter_done{false};
  s.submit([&, rx = std::move(rx)](size_t) mutable {
    got = rx.recv(nullptr).value_or(-1);
    waiter_done = true;
  });
  s.submit([&, tx = std::move(tx)](size_t) mutable { tx.send(42); });
  ASSERT_EVENTUALLY(waiter_done.load());
  EXPECT_EQ(got.load(), 42);
  ASSERT_EVENTUALLY(s.parked() == 4u);
  EXPECT_EQ(s.runnable(), 0u);
}

// After a burst of two runnable threads the set comes back to one: the job that handed off
// wakes again while another thread works through the queue, and when it ends it parks rather
// than take queued jobs beside that thread.
TEST(Scheduler, ASecondRunnableThreadParksWhileAnotherMakesProgress) {
  Scheduler s(options(4));
  ASSERT_EVENTUALLY(s.parked() == 4u);
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> first_done{false};
  s.submit([&, rx = std::move(rx)](size_t) mutable {
    (void)rx.recv(nullptr);  // hands off; woken again by the first short job below
    first_done = true;
  });
  Concurrency c;
  std::atomic<int> ran{0};
  auto short_job = [&](size_t) {
    c.enter();
    const auto until = Clock::now() + 20us;
    while (Clock::now() < until) {
    }
    c.leave();
    ++ran;
  };
  s.submit([&, tx = std::move(tx)](size_t t) mutable {
    tx.send(1);
    short_job(t);
  });
  for (int i = 0; i < 300; ++i) s.submit(short_job);
  ASSERT_EVENTUALLY(ran.load() == 301 && first_done.load());
  EXPECT_EQ(c.most.load(), 1);
  ASSERT_EVENTUALLY(s.parked() == 4u);
}

// A timed kit sleep hands off too: the queued job runs while the first one sleeps.
TEST(Scheduler, TimedSleepHandsOff) {
  Scheduler s(options(2));
  ASSERT_EVENTUALLY(s.parked() == 2u);
  auto stop = RequestCtx::make();
  std::atomic<bool> second_ran{false};
  std::atomic<bool> first_saw_second{false};
  s.submit([&](size_t) {
    try {
      sleep_for(std::chrono::hours(1), stop.get());
    } catch (const Cancelled&) {
    }
    first_saw_second = second_ran.load();
  });
  s.submit([&](size_t) {
    second_ran = true;
    stop->cancel();
  });
  ASSERT_EVENTUALLY(s.parked() == 2u);
  EXPECT_TRUE(first_saw_second.load());
}

// So does a descriptor wait (reads, writes and child waits are built on it).
TEST(Scheduler, DescriptorWaitHandsOff) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd r(fds[0]), w(fds[1]);
  Scheduler s(options(2));
  ASSERT_EVENTUALLY(s.parked() == 2u);
  std::atomic<bool> read_one{false};
  std::atomic<bool> done{false};
  s.submit([&](size_t) {
    char c = 0;
    auto n = read_some(r.get(), &c, 1, nullptr);
    read_one = n && *n == 1 && c == 'x';
    done = true;
  });
  s.submit([&](size_t) { (void)!::write(w.get(), "x", 1); });
  ASSERT_EVENTUALLY(done.load());
  EXPECT_TRUE(read_one.load());
}

// Waiting for the state lock keeps the turn: the queued job does not start while the only
// runnable job waits for the lock (no convoy of runnable threads on one lock).
TEST(Scheduler, StateLockWaitsDoNotHandOff) {
  Scheduler s(options(4));
  ASSERT_EVENTUALLY(s.parked() == 4u);
  FairMutex m;
  m.lock(nullptr);
  std::atomic<bool> locker_done{false};
  std::atomic<bool> second_started{false};
  std::atomic<bool> second_before_lock{false};
  s.submit([&](size_t) {
    FairLock l(m, nullptr);
    locker_done = true;
  });
  s.submit([&](size_t) {
    second_before_lock = !locker_done.load();
    second_started = true;
  });
  ASSERT_EVENTUALLY(m.waiters() == 1u);
  EXPECT_EQ(s.queued(), 1u);
  EXPECT_FALSE(second_started.load());
  m.unlock();
  ASSERT_EVENTUALLY(second_started.load());
  EXPECT_FALSE(second_before_lock.load());
}

// A job that computes without ever waiting: the watchdog wakes one more thread for the job
// queued behind it. The spinner stops only when that job has run, so without the watchdog this
// test would spin to its deadline and fail.
TEST(Scheduler, WatchdogStartsWorkQueuedBehindAJobThatDoesNotWait) {
  Scheduler s(options(4, 1ms));
  ASSERT_EVENTUALLY(s.parked() == 4u);
  std::atomic<bool> released{false};
  std::atomic<bool> spinner_released{false};
  s.submit([&](size_t) {
    const auto give_up = Clock::now() + 30s;
    while (!released.load() && Clock::now() < give_up) {
    }
    spinner_released = released.load();
  });
  s.submit([&](size_t) { released = true; });
  ASSERT_EVENTUALLY(s.parked() == 4u);
  EXPECT_TRUE(spinner_released.load());
}

TEST(Scheduler, JobsGetTheirThreadIndexAndExceptionsDoNotEndThreads) {
  Scheduler s(options(3));
  std::atomic<int> ran{0};
  std::atomic<bool> bad_index{false};
  for (int i = 0; i < 20; ++i) {
    s.submit([&, i](size_t thread) {
      if (thread >= 3) bad_index = true;
      ++ran;
      if (i % 2) throw std::runtime_error("job failure");
    });
  }
  ASSERT_EVENTUALLY(ran.load() == 20);
  EXPECT_FALSE(bad_index.load());
}

TEST(Scheduler, StopRunsWhatIsQueuedAndDropsLaterJobs) {
  std::atomic<int> ran{0};
  {
    Scheduler s(options(2));
    // Jobs that sleep a little, so that some are still queued when stop() comes.
    for (int i = 0; i < 11; ++i) {
      s.submit([&](size_t) {
        sleep_for(std::chrono::milliseconds(1), nullptr);
        ++ran;
      });
    }
    s.stop();
    EXPECT_EQ(ran.load(), 11);
    s.submit([&](size_t) { ++ran; });
    s.stop();  // idempotent
  }
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace runtime
