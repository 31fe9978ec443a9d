#include "runtime/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/condvar.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(RequestCtx, BudgetBeyondClockRangeMeansNoDeadline) {
  EXPECT_FALSE(RequestCtx::with_budget_ms(UINT64_MAX)->deadline());
  auto c = RequestCtx::with_budget_ms(135000);
  ASSERT_TRUE(c->deadline());
  EXPECT_GT(*c->deadline(), Clock::now() + 134s);
  EXPECT_LE(*c->deadline(), Clock::now() + 135s);
}

TEST(RequestCtx, CheckReportsCancellationBeforeDeadline) {
  auto c = RequestCtx::make(Clock::now() - 1ms);
  EXPECT_TRUE(c->expired());
  try {
    c->check();
    FAIL();
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.reason(), CancelReason::kDeadline);
    EXPECT_STREQ(e.what(), "deadline exceeded");
  }
  c->cancel();
  try {
    c->check();
    FAIL();
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.reason(), CancelReason::kCancelled);
  }
}

TEST(RequestCtx, CancelledIsNotSwallowedByGenericHandlers) {
  bool generic = false, specific = false;
  try {
    try {
      throw Cancelled(CancelReason::kCancelled);
    } catch (const std::exception&) {
      generic = true;
    }
  } catch (const Cancelled&) {
    specific = true;
  }
  EXPECT_FALSE(generic);
  EXPECT_TRUE(specific);
}

TEST(CtxScope, NestsAndShields) {
  EXPECT_EQ(current_ctx(), nullptr);
  auto a = RequestCtx::make();
  {
    CtxScope sa(a);
    EXPECT_EQ(current_ctx(), a.get());
    {
      CtxScope shield(nullptr);
      EXPECT_EQ(current_ctx(), nullptr);
      a->cancel();
      EXPECT_NO_THROW(check_current());
    }
    EXPECT_EQ(current_ctx(), a.get());
    EXPECT_THROW(check_current(), Cancelled);
  }
  EXPECT_EQ(current_ctx(), nullptr);
  // Per thread: another thread does not see this thread's context.
  CtxScope sa(a);
  RequestCtx* seen = a.get();
  std::thread([&] { seen = current_ctx(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(CondVar, CancelFromAnotherThreadWakesTheWaiterPromptly) {
  std::mutex mu;
  CondVar cv;
  auto c = RequestCtx::make();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c->cancel();
  });
  const auto start = Clock::now();
  std::unique_lock lk(mu);
  EXPECT_THROW(cv.wait(
                   lk, [] { return false; }, c.get()),
               Cancelled);
  EXPECT_TRUE(lk.owns_lock());  // the lock is held again when Cancelled is thrown
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();
}

TEST(CondVar, DeadlineAndExplicitLimit) {
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  // Context deadline first: Cancelled with the deadline reason.
  auto c = RequestCtx::make(Clock::now() + 20ms);
  try {
    cv.wait_until(
        lk, Clock::now() + 10s, [] { return false; }, c.get());
    FAIL();
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.reason(), CancelReason::kDeadline);
  }
  // Explicit limit first: plain false.
  auto later = RequestCtx::make(Clock::now() + 10s);
  EXPECT_FALSE(cv.wait_for(
      lk, 20ms, [] { return false; }, later.get()));
  // No context at all: waits normally.
  EXPECT_FALSE(cv.wait_for(
      lk, 5ms, [] { return false; }, nullptr));
  // A predicate that already holds wins over a cancelled context.
  auto dead = RequestCtx::make();
  dead->cancel();
  EXPECT_NO_THROW(cv.wait(
      lk, [] { return true; }, dead.get()));
}

TEST(CondVar, UsesTheThreadsCurrentContextByDefault) {
  std::mutex mu;
  CondVar cv;
  auto c = RequestCtx::make(Clock::now() + 10ms);
  CtxScope scope(c);
  std::unique_lock lk(mu);
  EXPECT_THROW(cv.wait(lk, [] { return false; }), Cancelled);
}

}  // namespace
}  // namespace runtime
