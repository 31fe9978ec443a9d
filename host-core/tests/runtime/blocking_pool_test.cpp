#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/wait.h"
#include "runtime/sleep.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsAndReturnsResults) {
  BlockingPool pool(2, "test-pool");
  auto rx = pool.submit([] { return 6 * 7; });
  EXPECT_EQ(rx.recv(nullptr), 42);
  std::atomic<int> n{0};
  auto done = pool.submit([&] { ++n; });
  EXPECT_EQ(done.recv(nullptr), Done{});
  EXPECT_EQ(n, 1);
}

TEST(BlockingPool, AThrowingJobYieldsNoValue) {
  BlockingPool pool(1);
  auto rx = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(rx.recv(nullptr), std::nullopt);
  EXPECT_EQ(pool.submit([] { return 1; }).recv(nullptr), 1);  // the thread survived
}

TEST(BlockingPool, AbandonedJobRunsToItsEnd) {
  std::promise<void> started, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> finished{false};
  auto c = RequestCtx::make();
  // The requester gives up once the job runs; the job then waits for the test's word.
  std::thread canceller([&c, begun = started.get_future()]() mutable {
    begun.wait();
    c->cancel();
  });
  {
    CtxScope scope(c);
    EXPECT_THROW(run_blocking([&started, go, &finished] {
                   started.set_value();
                   go.wait();
                   finished = true;
                   return 1;
                 }),
                 Cancelled);
  }
  canceller.join();
  EXPECT_FALSE(finished);
  release.set_value();
  ASSERT_EVENTUALLY(finished.load());
}

TEST(BlockingPool, JobsSeeNoRequestContext) {
  auto c = RequestCtx::make();
  c->cancel();
  CtxScope scope(c);
  auto rx = blocking_pool().submit([] { return current_ctx() == nullptr; });
  CtxScope shield(nullptr);
  EXPECT_EQ(rx.recv(), true);
}

TEST(BlockingPool, DestructorFinishesQueuedJobs) {
  std::atomic<int> n{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++n; });
  }
  EXPECT_EQ(n, 50);
}

// A lingering pool loses no job, whether it arrives while a thread lingers, after it went to
// sleep, or while the pool stops; and it still stops.
TEST(BlockingPool, LingeringThreadsLoseNoJob) {
  for (const auto linger : {0us, 300us, 50'000us}) {
    SCOPED_TRACE(linger.count());
    std::atomic<int> n{0};
    {
      BlockingPool pool(1, "test-linger", linger);
      for (int i = 0; i < 200; ++i) {
        // One after another, as a caller waiting for each: the next one comes while the thread
        // lingers (or, every tenth, after a pause longer than the shortest linger).
        EXPECT_EQ(pool.submit([&] { return ++n; }).recv(nullptr), i + 1);
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);
      }
      // From two threads at once, without waiting.
      std::thread other([&] {
        for (int i = 0; i < 100; ++i) pool.post([&] { ++n; });
      });
      for (int i = 0; i < 100; ++i) pool.post([&] { ++n; });
      other.join();
    }
    EXPECT_EQ(n, 400);
  }
}

TEST(Sleep, SleepsAndHonoursTheContext) {
  auto start = Clock::now();
  sleep_for(10ms, nullptr);
  EXPECT_GE(Clock::now() - start, 10ms);

  auto c = RequestCtx::make();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c->cancel();
  });
  start = Clock::now();
  EXPECT_THROW(sleep_for(30s, c.get()), Cancelled);
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();

  // The deadline ends the sleep at the deadline, not at the end of the sleep.
  auto d = RequestCtx::make(Clock::now() + 20ms);
  start = Clock::now();
  try {
    sleep_for(30s, d.get());
    FAIL();
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.reason(), CancelReason::kDeadline);
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THROW(sleep_for(0ms, c.get()), Cancelled);
  // A sleep far beyond the clock's range does not overflow.
  EXPECT_THROW(sleep_for(std::chrono::nanoseconds::max(), RequestCtx::make(Clock::now()).get()),
               Cancelled);
}

}  // namespace
}  // namespace runtime
