// Admission, request slots, the answer lane and the pool's part of shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/procs.h"
#include "common/wait.h"
#include "runtime/watch.h"
#include "serve/request_pool.h"

namespace {

using namespace std::chrono_literals;
using rpc::Admission;
using rpc::Lane;

// Two slots, one answer thread. The jobs in the slots wait in a kit wait for `release`.
class ServePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    lines_ = std::move(rx);
    pool_ = std::make_unique<rpc::RequestPool>(out_, rpc::PoolOptions{.slots = 2, .answer_threads = 1});
  }
  void TearDown() override {
    release_.send(true);
    pool_.reset();
  }

  rpc::PoolJob blocker(std::string line) {
    return [rx = release_.subscribe(), line](rpc::Outgoing&) mutable {
      rx.wait_for([](bool v) { return v; }, nullptr);
      return line;
    };
  }
  std::string next_line() {
    auto l = lines_.recv_until(runtime::Clock::now() + 30s, nullptr);
    return l ? *l : std::string("<none>");
  }

  runtime::WatchSender<bool> release_ = runtime::make_watch<bool>(false).first;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver lines_;
  std::unique_ptr<rpc::RequestPool> pool_;
};

TEST_F(ServePoolTest, BusySlotsRefuseAndAnswersStillRun) {
  for (const char* line : {"a\n", "b\n"}) {
    ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
    pool_->start(Lane::kSlot, blocker(line));
  }
  EXPECT_EQ(pool_->reserve(Lane::kSlot), Admission::kNoSlot);
  EXPECT_EQ(pool_->free_slots(), 0u);

  // The answer lane runs while every slot is busy, and takes no slot.
  ASSERT_EQ(pool_->reserve(Lane::kAnswer), Admission::kAdmitted);
  pool_->start(Lane::kAnswer, [](rpc::Outgoing&) { return std::string("answer\n"); });
  EXPECT_EQ(next_line(), "answer\n");
  EXPECT_EQ(pool_->free_slots(), 0u);
  EXPECT_TRUE(pool_->answer("immediate\n"));
  EXPECT_EQ(next_line(), "immediate\n");

  // Each line is queued together with the release of its slot: whoever reads a line finds the
  // slot free already.
  release_.send(true);
  std::string first = next_line(), second = next_line();
  EXPECT_EQ(pool_->free_slots(), 2u);
  EXPECT_TRUE((first == "a\n" && second == "b\n") || (first == "b\n" && second == "a\n"));
  // A slot is reusable.
  ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
  pool_->start(Lane::kSlot, [](rpc::Outgoing&) { return std::string("d\n"); });
  EXPECT_EQ(next_line(), "d\n");
}

TEST_F(ServePoolTest, SlotIsFreeBeforeItsLineCanBeRead) {
  // One request at a time through both slots, many times: the moment its line arrives, its slot
  // must be free for the next admission.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
    ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
    pool_->start(Lane::kSlot, [](rpc::Outgoing&) { return std::string("x\n"); });
    pool_->start(Lane::kSlot, [](rpc::Outgoing&) { return std::string("y\n"); });
    next_line();
    EXPECT_GE(pool_->free_slots(), 1u);
    next_line();
    ASSERT_EQ(pool_->free_slots(), 2u);
  }
}

TEST_F(ServePoolTest, JobsSendThroughTheirThreadsCopyOfTheQueue) {
  ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
  pool_->start(Lane::kSlot, [](rpc::Outgoing& out) {
    out.send("notification\n");
    return std::string("response\n");
  });
  EXPECT_EQ(next_line(), "notification\n");
  EXPECT_EQ(next_line(), "response\n");
}

// An answer whose thread went straight on to the next queued job leaves without waiting for
// that job: when the next job runs long, the watchdog issues the writer's put-off wake-up.
// (Here the next job runs until the answer has been received, so a wake-up that never came
// would hold both until the spin gives up.)
TEST(ServePoolWriter, PutOffWakeUpIsIssuedWhileTheNextJobRunsLong) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  rpc::RequestPool pool(tx, rpc::PoolOptions{.slots = 2,
                                             .answer_threads = 1,
                                             // long enough that the second job
                                             // starts on the first one's thread
                                             .stall = std::chrono::milliseconds(200),
                                             .writer_delay = std::chrono::microseconds(50)});
  std::atomic<bool> second_queued{false};
  std::atomic<bool> first_received{false};
  std::atomic<bool> second_saw_it{false};
  ASSERT_EQ(pool.reserve(Lane::kSlot), Admission::kAdmitted);
  pool.start(Lane::kSlot, [&](rpc::Outgoing&) {
    while (!second_queued.load()) std::this_thread::yield();  // finish with the next job queued
    return std::string("first\n");
  });
  ASSERT_EQ(pool.reserve(Lane::kSlot), Admission::kAdmitted);
  pool.start(Lane::kSlot, [&](rpc::Outgoing&) {
    const auto give_up = runtime::Clock::now() + 30s;
    while (!first_received.load() && runtime::Clock::now() < give_up) {
    }
    second_saw_it = first_received.load();
    return std::string("second\n");
  });
  // The receiver is asleep in its wait before the first answer is queued, so only a wake-up
  // can bring it the answer.
  std::atomic<pid_t> receiver_tid{0};
  std::optional<std::string> first;
  std::thread receiver([&] {
    receiver_tid = test_procs::current_tid();
    auto line = rx.recv_until(runtime::Clock::now() + 60s, nullptr);
    if (line) first = *line;
    first_received = true;
  });
  ASSERT_EVENTUALLY(receiver_tid.load() != 0 && test_procs::thread_state(receiver_tid.load()) == 'S');
  second_queued = true;
  receiver.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first\n");
  auto second = rx.recv_until(runtime::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second\n");
  EXPECT_TRUE(second_saw_it.load());
}

TEST_F(ServePoolTest, CloseStopsAdmissionWaitIdleAndStopReleaseTheQueue) {
  ASSERT_EQ(pool_->reserve(Lane::kSlot), Admission::kAdmitted);
  pool_->start(Lane::kSlot, blocker("running\n"));
  pool_->close();
  EXPECT_TRUE(pool_->closed());
  EXPECT_EQ(pool_->reserve(Lane::kSlot), Admission::kClosed);
  EXPECT_EQ(pool_->reserve(Lane::kAnswer), Admission::kClosed);
  EXPECT_FALSE(pool_->answer("dropped\n"));
  // The request admitted before close still runs and answers.
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    pool_->wait_idle();
    idle = true;
  });
  release_.send(true);
  EXPECT_EQ(next_line(), "running\n");
  waiter.join();
  EXPECT_TRUE(idle.load());
  pool_->stop();
  out_.reset();
  // Every copy of the queue the pool held is gone with stop(): the queue is closed and drained.
  auto end = lines_.recv_until(runtime::Clock::now() + 30s, nullptr);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), runtime::RecvError::kClosed);
}

}  // namespace
