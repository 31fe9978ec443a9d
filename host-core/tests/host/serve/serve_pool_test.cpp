// Request slots and the answer lane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "serve/request_pool.h"

namespace {

using namespace std::chrono_literals;

TEST(ServePool, BusySlotsRefuseAndAnswersStillRun) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> after_calls{0};
  std::promise<size_t> free_when_after;
  {
    rpc::RequestPool pool(tx, /*slots=*/2, /*answer_threads=*/1);
    auto blocker = [&](std::string line) {
      return rpc::PoolJob{[released, line] {
                            released.wait();
                            return line;
                          },
                          [&] { ++after_calls; }};
    };
    ASSERT_TRUE(pool.try_start(blocker("a\n")));
    ASSERT_TRUE(pool.try_start(blocker("b\n")));
    EXPECT_FALSE(pool.try_start(blocker("c\n")));
    EXPECT_EQ(pool.free_slots(), 0u);

    // The answer lane runs while every slot is busy.
    pool.start_answer(rpc::PoolJob{[] { return std::string("answer\n"); }, nullptr});
    auto first = rx.recv_until(runtime::Clock::now() + 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "answer\n");

    // When a job's `after` step runs, its line is queued and its slot is free.
    std::promise<void> go;
    std::shared_future<void> go_f = go.get_future().share();
    rpc::RequestPool* p = &pool;
    release.set_value();
    while (after_calls < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.free_slots(), 2u);
    EXPECT_EQ(rx.size(), 2u);
    // A slot is reusable.
    ASSERT_TRUE(p->try_start(rpc::PoolJob{[] { return std::string("d\n"); }, nullptr}));
    auto l1 = rx.recv_until(runtime::Clock::now() + 5s);
    auto l2 = rx.recv_until(runtime::Clock::now() + 5s);
    auto l3 = rx.recv_until(runtime::Clock::now() + 5s);
    ASSERT_TRUE(l1 && l2 && l3);
    EXPECT_EQ(*l3, "d\n");
    (void)go_f;
  }
  tx.reset();
  EXPECT_FALSE(rx.recv());  // the pool's copy of the queue went with it
}

}  // namespace
