// Many threads, random deadlines and cancellations: no lost wake-up, no leaked waiter, no lost
// grant, FIFO order held. Each test bounds its own run time to keep the suite fast; a hang shows
// up as the test timing out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "runtime/fair_mutex.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// A context that is either plain, has a short random deadline, or is cancelled by `canceller`
// after a short random delay.
std::shared_ptr<RequestCtx> random_ctx(std::mt19937& rng, std::vector<std::jthread>& cancellers) {
  switch (rng() % 3) {
    case 0:
      return nullptr;
    case 1:
      return RequestCtx::make(Clock::now() + std::chrono::microseconds(rng() % 2000));
    default: {
      auto c = RequestCtx::make();
      const auto delay = std::chrono::microseconds(rng() % 2000);
      cancellers.emplace_back([c, delay] {
        std::this_thread::sleep_for(delay);
        c->cancel();
      });
      return c;
    }
  }
}

TEST(Stress, FairMutexExclusionWithRandomGiveUps) {
  FairMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  long counter = 0;  // guarded by m
  std::atomic<long> acquired{0}, gave_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::jthread> cancellers;
      for (int i = 0; i < 60; ++i) {
        auto c = random_ctx(rng, cancellers);
        try {
          FairLock l(m, c.get());
          const int now = ++inside;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          ++counter;
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
          --inside;
          ++acquired;
        } catch (const Cancelled&) {
          ++gave_up;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(counter, acquired.load());
  EXPECT_EQ(acquired + gave_up, 16 * 60);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(m.waiters(), 0u);  // no leaked waiter
  EXPECT_TRUE(m.try_lock());   // no lost grant: the lock is free
  m.unlock();
}

TEST(Stress, FairMutexFifoWithLeavers) {
  // Waiters queue in a known order; some give up (deadline or cancellation) while the lock is
  // being passed along. The survivors must be served in arrival order.
  for (int round = 0; round < 5; ++round) {
    std::mt19937 rng(round);
    FairMutex m;
    m.lock(nullptr);
    constexpr int kWaiters = 24;
    std::vector<int> order;
    std::mutex order_mu;
    std::atomic<int> left{0};
    std::vector<std::shared_ptr<RequestCtx>> ctxs(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 1)
        ctxs[i] = RequestCtx::make(Clock::now() + 5ms + std::chrono::microseconds(rng() % 5000));
      if (kind == 2) ctxs[i] = RequestCtx::make();
      threads.emplace_back([&, i] {
        try {
          FairLock l(m, ctxs[i].get());
          {
            std::lock_guard g(order_mu);
            order.push_back(i);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        } catch (const Cancelled&) {
          ++left;
        }
      });
      // Queued (or already gone): the arrival order is fixed before the next one starts.
      ASSERT_EVENTUALLY(m.waiters() + static_cast<size_t>(left.load()) >=
                        static_cast<size_t>(i + 1));
    }
    std::jthread canceller([&, seed = rng()] {
      std::mt19937 r(seed);
      for (int i = 0; i < kWaiters; ++i) {
        if (ctxs[i] && !ctxs[i]->deadline() && r() % 2 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
          ctxs[i]->cancel();
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    m.unlock();
    for (auto& th : threads) th.join();
    canceller.join();
    for (size_t k = 1; k < order.size(); ++k)
      EXPECT_LT(order[k - 1], order[k]) << "round " << round;
    EXPECT_EQ(order.size() + static_cast<size_t>(left.load()), static_cast<size_t>(kWaiters));
    EXPECT_EQ(m.waiters(), 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

TEST(Stress, SemaphoreNeverOverGrantsAndLosesNothing) {
  Semaphore s(4);
  std::atomic<int> in_use{0}, max_in_use{0};
  std::atomic<long> ok{0}, full{0}, timed_out{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::vector<std::jthread> cancellers;
      for (int i = 0; i < 40; ++i) {
        auto c = random_ctx(rng, cancellers);
        try {
          auto p = s.acquire_for(std::chrono::milliseconds(rng() % 3), 12, c.get());
          if (!p) {
            ++(p.error().kind == AcquireError::kQueueFull ? full : timed_out);
            continue;
          }
          const int now = ++in_use;
          int prev = max_in_use.load();
          while (now > prev && !max_in_use.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
          --in_use;
          ++ok;
        } catch (const Cancelled&) {
          ++cancelled;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(max_in_use.load(), 4);
  EXPECT_EQ(ok + full + timed_out + cancelled, 32 * 40);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(s.waiters(), 0u);
  EXPECT_EQ(s.available(), 4u);  // every unit came back
}

TEST(Stress, QueueDeliversEverythingInPerSenderOrder) {
  constexpr int kSenders = 8, kEach = 5000;
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  tx.reset();  // the queue closes when the senders' copies are gone
  std::vector<int> next(kSenders, 0);
  long total = 0;
  std::mt19937 rng(7);
  for (;;) {
    std::optional<std::pair<int, int>> v;
    if (rng() % 2) {
      auto r = rx.recv_until(Clock::now() + std::chrono::microseconds(rng() % 50), nullptr);
      if (!r && r.error() == RecvError::kTimedOut) continue;
      if (r) v = *r;
    } else {
      v = rx.recv(nullptr);
    }
    if (!v) break;
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& th : senders) th.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Stress, OneShotSendRacesReceiverGivingUp) {
  std::mt19937 rng(11);
  std::atomic<int> delivered{0};
  for (int round = 0; round < 120; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    const auto send_delay = std::chrono::microseconds(rng() % 500);
    std::shared_ptr<RequestCtx> c =
        rng() % 2 ? RequestCtx::make(Clock::now() + std::chrono::microseconds(rng() % 500))
                  : RequestCtx::make();
    const auto cancel_delay = std::chrono::microseconds(rng() % 500);
    bool sent = false;
    std::optional<int> got;
    bool receiver_cancelled = false;
    std::thread sender([&, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(send_delay);
      sent = tx.send(round);
    });
    std::thread canceller([&] {
      std::this_thread::sleep_for(cancel_delay);
      c->cancel();
    });
    std::thread receiver([&, rx = std::move(rx)]() mutable {
      try {
        got = rx.recv(c.get());
      } catch (const Cancelled&) {
        receiver_cancelled = true;
      }
    });  // rx dropped when the receiver thread ends
    sender.join();
    canceller.join();
    receiver.join();
    if (got) {
      EXPECT_EQ(*got, round);
      EXPECT_TRUE(sent);
      ++delivered;
    } else {
      EXPECT_TRUE(receiver_cancelled);
    }
  }
  EXPECT_GT(delivered.load(), 0);
}

TEST(Stress, WatchReceiversNeverMissTheLastValue) {
  constexpr int kLast = 20000;
  auto [tx, rx] = make_watch<int>(0);
  std::vector<std::thread> receivers;
  std::atomic<int> finished_with_last{0};
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&, me = rx]() mutable {
      int prev = 0;
      while (me.changed(nullptr)) {
        const int v = me.borrow();
        EXPECT_GE(v, prev);
        prev = v;
      }
      if (me.borrow() == kLast) ++finished_with_last;
    });
  }
  for (int i = 1; i <= kLast; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  for (auto& th : receivers) th.join();
  EXPECT_EQ(finished_with_last.load(), 4);
}

}  // namespace
}  // namespace runtime
