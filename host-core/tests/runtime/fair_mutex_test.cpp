#include "runtime/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Waits (test-side) until `m` has `n` queued waiters.
void await_waiters(const FairMutex& m, size_t n) {
  while (m.waiters() != n) std::this_thread::sleep_for(100us);
}

TEST(FairMutex, GrantsInArrivalOrder) {
  FairMutex m;
  m.lock(nullptr);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      FairLock l(m, nullptr);
      std::lock_guard g(order_mu);
      order.push_back(i);
    });
    await_waiters(m, static_cast<size_t>(i + 1));
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FairMutex, WaiterLeavesOnDeadlineAndNextIsServed) {
  FairMutex m;
  m.lock(nullptr);
  std::thread quitter([&] {
    auto c = RequestCtx::make(Clock::now() + 30ms);
    CtxScope s(c);
    EXPECT_THROW(FairLock l(m), Cancelled);
  });
  await_waiters(m, 1);
  bool served = false;
  std::thread patient([&] {
    FairLock l(m, nullptr);
    served = true;
  });
  quitter.join();
  await_waiters(m, 1);  // only the patient one is left
  m.unlock();
  patient.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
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
  await_waiters(m, 1);
  std::thread b = worker('b', ctx_b);
  await_waiters(m, 2);
  std::thread c = worker('c', nullptr);
  await_waiters(m, 3);
  ctx_b->cancel();
  b.join();
  await_waiters(m, 2);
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
    std::this_thread::sleep_for(10ms);
    m.unlock();
  });
  EXPECT_TRUE(m.lock_until(Clock::now() + 5s, nullptr));
  t.join();
  m.unlock();
}

TEST(FairMutex, UnlockHandsOverDirectly) {
  FairMutex m;
  m.lock(nullptr);
  std::atomic<bool> release{false};
  std::thread t([&] {
    FairLock l(m, nullptr);
    while (!release) std::this_thread::sleep_for(100us);
  });
  await_waiters(m, 1);
  m.unlock();  // handed to the waiter: never free in between, so try_lock cannot barge in
  EXPECT_FALSE(m.try_lock());
  release = true;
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
