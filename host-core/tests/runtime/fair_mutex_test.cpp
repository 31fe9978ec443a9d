#include "runtime/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "runtime/sleep.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// 32 contenders, as many as there are request threads: each one queues only after the previous
// one is queued, so the arrival order is known, and the grants must follow it.
TEST(FairMutex, GrantsInArrivalOrder) {
  constexpr int kContenders = 32;
  FairMutex m;
  m.lock(nullptr);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&, i] {
      FairLock l(m, nullptr);
      std::lock_guard g(order_mu);
      order.push_back(i);
    });
    ASSERT_EVENTUALLY(m.waiters() == static_cast<size_t>(i + 1));
  }
  m.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kContenders; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// A waiter that gives up leaves the queue cleanly and the next one is served: by cancellation
// and by its deadline (a deadline already near, so that it passes while the waiter is queued
// whatever the machine's load; the test only needs it to pass at some point).
TEST(FairMutex, AbandonedWaiterLeavesAndNextIsServed) {
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    FairMutex m;
    m.lock(nullptr);
    auto ctx = by_deadline ? RequestCtx::make(Clock::now() + 20ms) : RequestCtx::make();
    std::atomic<bool> quit{false};
    std::thread quitter([&] {
      try {
        FairLock l(m, ctx.get());
        ADD_FAILURE() << "the abandoned waiter got the lock";
      } catch (const Cancelled&) {
        quit = true;
      }
    });
    ASSERT_EVENTUALLY(m.waiters() == 1u || quit);
    std::atomic<bool> served{false};
    std::thread patient([&] {
      FairLock l(m, nullptr);
      served = true;
    });
    ASSERT_EVENTUALLY(m.waiters() == 2u || (quit && m.waiters() == 1u));
    if (!by_deadline) ctx->cancel();
    quitter.join();
    EXPECT_TRUE(quit);
    ASSERT_EVENTUALLY(m.waiters() == 1u);  // only the patient one is left
    EXPECT_FALSE(served);
    m.unlock();
    patient.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(m.waiters(), 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

TEST(FairMutex, CancelledMiddleWaiterKeepsOrderOfOthers) {
  FairMutex m;
  m.lock(nullptr);
  std::vector<char> order;
  std::mutex order_mu;
  auto ctx_b = RequestCtx::make();
  auto worker = [&](char name, std::shared_ptr<RequestCtx> c) {
    return std::thread([&, name, c] {
      try {
        FairLock l(m, c.get());
        std::lock_guard g(order_mu);
        order.push_back(name);
      } catch (const Cancelled&) {
        std::lock_guard g(order_mu);
        order.push_back('x');
      }
    });
  };
  std::thread a = worker('a', nullptr);
  ASSERT_EVENTUALLY(m.waiters() == 1u);
  std::thread b = worker('b', ctx_b);
  ASSERT_EVENTUALLY(m.waiters() == 2u);
  std::thread c = worker('c', nullptr);
  ASSERT_EVENTUALLY(m.waiters() == 3u);
  ctx_b->cancel();
  b.join();
  ASSERT_EVENTUALLY(m.waiters() == 2u);
  m.unlock();
  a.join();
  c.join();
  EXPECT_EQ(order, (std::vector<char>{'x', 'a', 'c'}));
}

TEST(FairMutex, LockUntilAndTryLock) {
  FairMutex m;
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.lock_until(Clock::now() + 10ms, nullptr));
  EXPECT_EQ(m.waiters(), 0u);
  std::thread t([&] {
    // Released only once the main thread is queued, so lock_until must wait for the hand-over.
    ASSERT_EVENTUALLY(m.waiters() == 1u);
    m.unlock();
  });
  EXPECT_TRUE(m.lock_until(Clock::now() + 60s, nullptr));
  t.join();
  m.unlock();
}

TEST(FairMutex, UnlockHandsOverDirectly) {
  FairMutex m;
  m.lock(nullptr);
  auto release = RequestCtx::make();
  std::thread t([&] {
    FairLock l(m, nullptr);
    // Holds the lock until the main thread is done checking.
    try {
      sleep_for(std::chrono::hours(1), release.get());
    } catch (const Cancelled&) {
    }
  });
  ASSERT_EVENTUALLY(m.waiters() == 1u);
  m.unlock();  // handed to the waiter: never free in between, so try_lock cannot barge in
  EXPECT_FALSE(m.try_lock());
  release->cancel();
  t.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FairGuarded, GuardsTheValue) {
  FairGuarded<std::vector<int>> g(3, 7);
  {
    auto l = g.lock(nullptr);
    EXPECT_EQ(l->size(), 3u);
    l->push_back(1);
    EXPECT_FALSE(g.try_lock());
  }
  auto l = g.try_lock();
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->size(), 4u);
  l->unlock();
  EXPECT_TRUE(g.lock_until(Clock::now() + 1ms, nullptr));
}

}  // namespace
}  // namespace runtime
