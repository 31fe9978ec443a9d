// Waiting on a one-shot and a watch at once.
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime/cancel.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

const auto kRaised = [](bool v) { return v; };

TEST(WaitEither, ReadySidesAreReportedWithoutWaiting) {
  {
    auto [tx, rx] = make_oneshot<int>();
    auto [wtx, wrx] = make_watch<bool>(false);
    tx.send(7);
    EXPECT_EQ(wait_either(rx, wrx, kRaised, nullptr), Either::kFirst);
    EXPECT_EQ(rx.recv(nullptr), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto [wtx, wrx] = make_watch<bool>(true);
    EXPECT_EQ(wait_either(rx, wrx, kRaised, nullptr), Either::kSecond);
    // Nothing was taken from the one-shot.
    tx.send(1);
    EXPECT_EQ(rx.recv(nullptr), 1);
  }
  {
    // A closed one-shot is ready: its recv() answers at once.
    auto [tx, rx] = make_oneshot<int>();
    auto [wtx, wrx] = make_watch<bool>(false);
    { auto gone = std::move(tx); }
    EXPECT_EQ(wait_either(rx, wrx, kRaised, nullptr), Either::kFirst);
    EXPECT_EQ(rx.recv(nullptr), std::nullopt);
  }
}

TEST(WaitEither, WakesForWhicheverSideMovesFromAnotherThread) {
  for (bool answer_first : {true, false}) {
    auto [tx, rx] = make_oneshot<int>();
    auto [wtx, wrx] = make_watch<bool>(false);
    // The sender stays here: its end when the thread finishes would make the one-shot ready too.
    std::thread other([&]() mutable {
      std::this_thread::sleep_for(5ms);
      if (answer_first) {
        tx.send(3);
      } else {
        wtx.send(false);  // a change that does not satisfy the predicate wakes nothing up
        wtx.send(true);
      }
    });
    EXPECT_EQ(wait_either(rx, wrx, kRaised, nullptr),
              answer_first ? Either::kFirst : Either::kSecond);
    other.join();
  }
}

TEST(WaitEither, BothReadyPicksEitherSide) {
  bool seen_first = false, seen_second = false;
  for (int i = 0; i < 200 && !(seen_first && seen_second); ++i) {
    auto [tx, rx] = make_oneshot<int>();
    auto [wtx, wrx] = make_watch<bool>(true);
    tx.send(1);
    (wait_either(rx, wrx, kRaised, nullptr) == Either::kFirst ? seen_first : seen_second) = true;
  }
  EXPECT_TRUE(seen_first);
  EXPECT_TRUE(seen_second);
}

TEST(WaitEither, AGoneWatchLeavesOnlyTheOneShot) {
  auto [tx, rx] = make_oneshot<int>();
  std::optional<WatchReceiver<bool>> wrx;
  {
    auto [wtx, r] = make_watch<bool>(false);
    wrx = std::move(r);
  }
  std::thread other([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(9);
  });
  EXPECT_EQ(wait_either(rx, *wrx, kRaised, nullptr), Either::kFirst);
  other.join();
}

TEST(WaitEither, EndsWithTheRequestContext) {
  auto [tx, rx] = make_oneshot<int>();
  auto [wtx, wrx] = make_watch<bool>(false);
  auto ctx = RequestCtx::make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  EXPECT_THROW((void)wait_either(rx, wrx, kRaised, ctx.get()), Cancelled);
  canceller.join();
  // The one-shot is still usable and its sender still sees it.
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.recv(nullptr), 2);
}

}  // namespace
}  // namespace runtime
