#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// True once `n` threads wait for the semaphore; false when they never do.
bool await_waiters(const Semaphore& s, size_t n) {
  return test_wait::eventually([&] { return s.waiters() == n; });
}

TEST(Semaphore, TryAcquireAndRelease) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.try_acquire());
  a->release();
  EXPECT_EQ(s.available(), 1u);
  EXPECT_TRUE(s.try_acquire());  // temporary permit released at once
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, BoundedWaitReportsQueueFullAndTimeout) {
  Semaphore s(1);
  auto held = s.try_acquire();
  // Nobody waits yet, a bound of 0 waiters refuses at once.
  auto r0 = s.acquire_for(1s, 0, nullptr);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().kind, AcquireError::kQueueFull);
  EXPECT_EQ(r0.error().queued, 1u);
  std::thread waiter([&] {
    auto r = s.acquire_for(60s, 1, nullptr);  // ends when the test releases its permit
    EXPECT_TRUE(r);
  });
  ASSERT_TRUE(await_waiters(s, 1));
  auto full = s.acquire_for(1s, 1, nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, AcquireError::kQueueFull);
  EXPECT_EQ(full.error().queued, 2u);
  held.reset();
  waiter.join();
  held = s.try_acquire();
  auto late = s.acquire_for(10ms, 4, nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, AcquireError::kTimedOut);
  EXPECT_EQ(s.waiters(), 0u);
}

TEST(Semaphore, FifoAndTryAcquireDoesNotBarge) {
  Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      Permit p = s.acquire(nullptr);
      std::lock_guard g(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(await_waiters(s, static_cast<size_t>(i + 1)));
  }
  EXPECT_FALSE(s.try_acquire());
  held.reset();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesCleanly) {
  Semaphore s(1);
  auto held = s.try_acquire();
  auto c = RequestCtx::make();
  std::thread t([&] { EXPECT_THROW(s.acquire_for(10s, 8, c.get()), Cancelled); });
  ASSERT_TRUE(await_waiters(s, 1));
  c->cancel();
  t.join();
  EXPECT_EQ(s.waiters(), 0u);
  held.reset();
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, PermitOutlivesTheSemaphoreAndAddPermitsServesWaiters) {
  std::optional<Permit> p;
  {
    Semaphore s(1);
    p = s.try_acquire();
  }
  p.reset();  // must not touch freed memory (ASan)
  Semaphore s(0);
  std::thread t([&] { Permit q = s.acquire(nullptr); });
  ASSERT_TRUE(await_waiters(s, 1));
  s.add_permits(2);
  t.join();
  EXPECT_EQ(s.available(), 2u);
}

}  // namespace
}  // namespace runtime
