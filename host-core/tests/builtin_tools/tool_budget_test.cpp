#include "tools/tool_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"

namespace {

using namespace std::chrono_literals;
using tool_budget::AdmissionError;
using tool_budget::QueueGuard;
using tool_budget::Snapshot;
using tool_budget::ToolBudget;
using tool_budget::ToolPermit;

// Admission that must start at once.
ToolPermit start(ToolBudget& b, const std::string& session, const std::string& tool) {
  auto r = b.admit_or_enqueue(session, tool);
  EXPECT_TRUE(r.has_value()) << session << " " << tool;
  if (!r) return {};
  EXPECT_TRUE(std::holds_alternative<ToolPermit>(*r)) << session << " " << tool << " queued";
  if (!std::holds_alternative<ToolPermit>(*r)) return {};
  return std::move(std::get<ToolPermit>(*r));
}

// Admission that must queue.
QueueGuard queue(ToolBudget& b, const std::string& session, const std::string& tool) {
  auto r = b.admit_or_enqueue(session, tool);
  EXPECT_TRUE(r.has_value()) << session << " " << tool;
  if (!r) return {};
  EXPECT_TRUE(std::holds_alternative<QueueGuard>(*r)) << session << " " << tool << " started";
  if (!std::holds_alternative<QueueGuard>(*r)) return {};
  return std::move(std::get<QueueGuard>(*r));
}

void expect_ok(const ToolBudget& b) {
  auto ok = b.check_invariants();
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
}

// Sixteen running calls in distinct sessions: 8 reads, 4 shell, 4 plugins.
std::vector<ToolPermit> fill(ToolBudget& b) {
  std::vector<ToolPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(start(b, "r" + std::to_string(i), "Read"));
  for (int i = 0; i < 4; ++i) held.push_back(start(b, "b" + std::to_string(i), "Bash"));
  for (int i = 0; i < 4; ++i) held.push_back(start(b, "p" + std::to_string(i), "plugin_x"));
  return held;
}

// One call of acquire_with_timeout on its own thread, under its own request context.
class Caller {
 public:
  Caller(std::shared_ptr<ToolBudget> b, std::string session, std::string tool,
         std::chrono::milliseconds timeout,
         std::shared_ptr<runtime::RequestCtx> ctx = runtime::RequestCtx::make())
      : ctx_(std::move(ctx)) {
    thread_ = std::thread([this, b, session, tool, timeout] {
      runtime::CtxScope scope(ctx_);
      try {
        result_ = b->acquire_with_timeout(session, tool, timeout);
      } catch (const runtime::Cancelled&) {
        cancelled_ = true;
      }
      done_.store(true, std::memory_order_release);
    });
  }
  ~Caller() {
    if (thread_.joinable()) {
      ctx_->cancel();
      thread_.join();
    }
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void cancel() { ctx_->cancel(); }
  // Waits for the end of the call and hands over its outcome.
  std::optional<std::expected<ToolPermit, AdmissionError>> finish() {
    thread_.join();
    if (cancelled_) return std::nullopt;
    return std::move(result_);
  }

 private:
  std::shared_ptr<runtime::RequestCtx> ctx_;
  std::expected<ToolPermit, AdmissionError> result_ =
      std::unexpected(AdmissionError{AdmissionError::kTimedOut, 0});
  bool cancelled_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ToolBudget, ClassesOfToolNames) {
  using tool_budget::ToolClass;
  EXPECT_EQ(tool_budget::class_of("Read"), ToolClass::kReads);
  EXPECT_EQ(tool_budget::class_of("Glob"), ToolClass::kReads);
  EXPECT_EQ(tool_budget::class_of("Grep"), ToolClass::kReads);
  EXPECT_EQ(tool_budget::class_of("Edit"), ToolClass::kMutations);
  EXPECT_EQ(tool_budget::class_of("Write"), ToolClass::kMutations);
  EXPECT_EQ(tool_budget::class_of("Bash"), ToolClass::kShell);
  for (const char* t : {"TodoWrite", "plugin_x", "mcp_y", "read", "bash", ""})
    EXPECT_EQ(tool_budget::class_of(t), ToolClass::kPlugins) << t;
}

TEST(ToolBudget, IdleSnapshotAndCounting) {
  auto b = ToolBudget::create();
  Snapshot idle = b->snapshot();
  EXPECT_EQ(idle.active, 0u);
  EXPECT_EQ(idle.queued, 0u);
  EXPECT_EQ(idle.total, 16u);
  EXPECT_EQ(idle.shell + idle.reads + idle.mutations + idle.plugins, 0u);
  {
    auto a = start(*b, "s", "Read");
    auto c = start(*b, "s", "Edit");
    auto d = start(*b, "t", "Bash");
    auto e = start(*b, "t", "TodoWrite");
    Snapshot s = b->snapshot();
    EXPECT_EQ(s.active, 4u);
    EXPECT_EQ(s.reads, 1u);
    EXPECT_EQ(s.mutations, 1u);
    EXPECT_EQ(s.shell, 1u);
    EXPECT_EQ(s.plugins, 1u);
    expect_ok(*b);
  }
  EXPECT_EQ(b->snapshot().active, 0u);
  expect_ok(*b);
}

TEST(ToolBudget, HostWideCapHoldsTheSeventeenth) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  EXPECT_EQ(b->snapshot().active, 16u);
  // Its class (mutations) and its session have room; the host does not.
  QueueGuard g = queue(*b, "fresh", "Edit");
  EXPECT_EQ(b->snapshot().queued, 1u);
  EXPECT_FALSE(g.admitted());
  expect_ok(*b);
  held.pop_back();  // one call ends
  EXPECT_TRUE(g.admitted());
  Snapshot s = b->snapshot();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.active, 16u);  // the admitted place holds capacity before it is claimed
  EXPECT_EQ(s.mutations, 1u);
  auto permit = g.wait_until(runtime::Clock::now() + 1s);
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(permit->session_id(), "fresh");
  EXPECT_FALSE(g.holds_place());
  expect_ok(*b);
}

TEST(ToolBudget, ReadsCapLeavesRoomForOtherClasses) {
  auto b = ToolBudget::create();
  std::vector<ToolPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(start(*b, "s" + std::to_string(i % 2), "Read"));
  EXPECT_EQ(b->snapshot().reads, 8u);
  // Eight reads fill two sessions' four places each; a third session's read must wait.
  QueueGuard ninth = queue(*b, "s2", "Grep");
  held.push_back(start(*b, "s2", "Bash"));
  held.push_back(start(*b, "s3", "Write"));
  EXPECT_EQ(b->snapshot().queued, 1u);
  expect_ok(*b);
}

TEST(ToolBudget, SessionCapOfFour) {
  auto b = ToolBudget::create();
  std::vector<ToolPermit> a;
  for (const char* t : {"Read", "Read", "Bash", "plugin_x"}) a.push_back(start(*b, "A", t));
  QueueGuard fifth = queue(*b, "A", "Glob");
  auto other = start(*b, "B", "Read");
  EXPECT_FALSE(fifth.admitted());
  a.erase(a.begin() + 2);  // A's Bash ends
  EXPECT_TRUE(fifth.admitted());
  expect_ok(*b);
}

TEST(ToolBudget, OneMutationPerSessionTwoHostWide) {
  auto b = ToolBudget::create();
  auto a_edit = start(*b, "A", "Edit");
  QueueGuard a_write = queue(*b, "A", "Write");
  auto b_edit = start(*b, "B", "Edit");
  QueueGuard c_edit = queue(*b, "C", "Edit");
  EXPECT_EQ(b->snapshot().mutations, 2u);
  EXPECT_EQ(b->snapshot().queued, 2u);
  a_edit.release();
  EXPECT_TRUE(a_write.admitted());   // A's own slot is free again
  EXPECT_FALSE(c_edit.admitted());  // the host-wide pair is full again
  b_edit.release();
  EXPECT_TRUE(c_edit.admitted());
  expect_ok(*b);
}

TEST(ToolBudget, LaterRequestThatFitsOvertakesOneThatCannotStart) {
  auto b = ToolBudget::create();
  std::vector<ToolPermit> held;
  held.push_back(start(*b, "A", "Edit"));
  for (int i = 0; i < 7; ++i) held.push_back(start(*b, "r" + std::to_string(i), "Read"));
  for (int i = 0; i < 4; ++i) held.push_back(start(*b, "b" + std::to_string(i), "Bash"));
  for (int i = 0; i < 4; ++i) held.push_back(start(*b, "p" + std::to_string(i), "plugin_x"));
  ASSERT_EQ(b->snapshot().active, 16u);
  QueueGuard x = queue(*b, "A", "Write");  // blocked by A's own Edit
  QueueGuard y = queue(*b, "B", "Read");   // blocked by the host-wide cap
  held[1].release();                       // a Read ends
  EXPECT_FALSE(x.admitted());
  EXPECT_TRUE(y.admitted());
  expect_ok(*b);
}

TEST(ToolBudget, FullQueueRefusesAtOnceCountingItself) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  std::vector<QueueGuard> waiting;
  for (int i = 0; i < 64; ++i) waiting.push_back(queue(*b, "q" + std::to_string(i), "Read"));
  EXPECT_EQ(b->snapshot().queued, 64u);
  const auto started = runtime::Clock::now();
  auto refused = b->acquire_with_timeout("late", "Read", 30s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_LT(runtime::Clock::now() - started, 10s) << "a full queue must refuse without waiting";
  EXPECT_EQ(refused.error().kind, AdmissionError::kQueueFull);
  EXPECT_EQ(refused.error().queued, 65u);
  EXPECT_EQ(refused.error().message(),
            "host tool capacity is exhausted; bounded queue is full (65 queued)");
  EXPECT_EQ(b->snapshot().queued, 64u);  // nothing changed
  // Admitted places no longer count against the bound.
  held.erase(held.begin());  // a Read ends: the oldest waiting Read is admitted
  EXPECT_EQ(b->snapshot().queued, 63u);
  auto one_more = b->admit_or_enqueue("late", "Read");
  ASSERT_TRUE(one_more.has_value());
  EXPECT_TRUE(std::holds_alternative<QueueGuard>(*one_more));
  expect_ok(*b);
}

TEST(ToolBudget, TimeOutWithdrawsAndLowersQueued) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  QueueGuard earlier = queue(*b, "e", "Read");
  EXPECT_EQ(b->snapshot().queued, 1u);
  auto r = b->acquire_with_timeout("t", "Read", 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AdmissionError::kTimedOut);
  EXPECT_EQ(r.error().message(), "host tool capacity did not become available in time");
  EXPECT_EQ(b->snapshot().queued, 1u);
  expect_ok(*b);
}

TEST(ToolBudget, AdmissionThatAlreadyArrivedBeatsTheTimeOut) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  QueueGuard g = queue(*b, "g", "Read");
  held.front().release();
  ASSERT_TRUE(g.admitted());
  // The time limit is already over when the wait looks: the admission decides.
  auto permit = g.wait_until(runtime::Clock::now() - 1s);
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(b->snapshot().active, 16u);
  expect_ok(*b);
}

TEST(ToolBudget, CapacityAdmittedToAWaiterThatLeavesGoesToTheNext) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  QueueGuard first = queue(*b, "x", "Read");
  QueueGuard second = queue(*b, "y", "Read");
  held.front().release();
  ASSERT_TRUE(first.admitted());
  EXPECT_FALSE(second.admitted());
  first.withdraw();  // its caller timed out at that same moment, or was abandoned
  EXPECT_TRUE(second.admitted());
  EXPECT_EQ(b->snapshot().active, 16u);
  EXPECT_EQ(b->snapshot().queued, 0u);
  expect_ok(*b);
}

TEST(ToolBudget, WaiterInAnotherThreadIsWokenByARelease) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  Caller c(b, "w", "Read", 30s);
  ASSERT_EVENTUALLY(b->snapshot().queued == 1);
  EXPECT_FALSE(c.done());
  held.front().release();
  auto r = c.finish();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->session_id(), "w");
  EXPECT_EQ(b->snapshot().queued, 0u);
  expect_ok(*b);
}

TEST(ToolBudget, AbandonedWaiterLeavesTheQueue) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  Caller cut(b, "gone", "Read", 30s);
  ASSERT_EVENTUALLY(b->snapshot().queued == 1);
  Caller next(b, "next", "Read", 30s);
  ASSERT_EVENTUALLY(b->snapshot().queued == 2);
  cut.cancel();  // its request was cut off while it waited
  EXPECT_FALSE(cut.finish().has_value()) << "the wait must end by cancellation";
  EXPECT_EQ(b->snapshot().queued, 1u);
  held.front().release();
  auto r = next.finish();
  ASSERT_TRUE(r && r->has_value());
  expect_ok(*b);

  // A request's deadline ends the wait the same way.
  Caller late(b, "late", "Read", 30s, runtime::RequestCtx::make(runtime::Clock::now() + 20ms));
  EXPECT_FALSE(late.finish().has_value());
  EXPECT_EQ(b->snapshot().queued, 0u);
  expect_ok(*b);
}

TEST(ToolBudget, AbandonedPermitStartsTheNextWaiter) {
  auto b = ToolBudget::create();
  auto held = fill(*b);
  Caller waiter(b, "w", "Bash", 30s);
  ASSERT_EVENTUALLY(b->snapshot().queued == 1);
  // The running call's permit moves into a job on another thread, which is abandoned there.
  ToolPermit moved = std::move(held[8]);  // a Bash permit
  EXPECT_FALSE(held[8].valid());
  std::thread([p = std::move(moved)]() mutable { (void)p; }).join();
  auto r = waiter.finish();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->tool_class(), tool_budget::ToolClass::kShell);
  expect_ok(*b);
}

TEST(ToolBudget, PermitOutlivesTheBudgetHandle) {
  ToolPermit p;
  {
    auto b = ToolBudget::create();
    p = start(*b, "s", "Read");
  }
  EXPECT_TRUE(p.valid());
  p.release();
  EXPECT_FALSE(p.valid());
  p.release();  // idempotent
}

// Random acquires, waits, withdrawals, cancellations and releases from many threads; the
// invariants hold throughout and everything is given back at the end.
TEST(ToolBudget, StressKeepsTheInvariants) {
  auto b = ToolBudget::create();
  constexpr int kThreads = 24;
  constexpr int kRounds = 400;
  const char* tools[] = {"Read", "Glob", "Edit", "Write", "Bash", "plugin_x", "TodoWrite"};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread checker([&] {
    while (!stop.load()) {
      if (!b->check_invariants()) failures.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kRounds; ++i) {
        const std::string session = "s" + std::to_string(rng() % 6);
        const char* tool = tools[rng() % std::size(tools)];
        switch (rng() % 4) {
          case 0: {  // the pipeline's path with a short time-out
            auto r = b->acquire_with_timeout(session, tool, std::chrono::milliseconds(rng() % 3));
            for (int k = 0; r && k < int(rng() % 50); ++k) std::this_thread::yield();
            break;
          }
          case 1: {  // a request context that is cancelled by its deadline
            runtime::CtxScope scope(
                runtime::RequestCtx::make(runtime::Clock::now() + std::chrono::microseconds(rng() % 500)));
            try {
              auto r = b->acquire_with_timeout(session, tool, 1s);
            } catch (const runtime::Cancelled&) {
            }
            break;
          }
          case 2: {  // a place given up without waiting (possibly after its admission)
            auto r = b->admit_or_enqueue(session, tool);
            std::this_thread::yield();
            break;
          }
          default: {  // a permit moved to another owner before release
            auto r = b->acquire_with_timeout(session, tool, 5ms);
            if (r) {
              ToolPermit moved = std::move(*r);
              std::this_thread::yield();
            }
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  checker.join();
  EXPECT_EQ(failures.load(), 0);
  Snapshot end = b->snapshot();
  EXPECT_EQ(end.active, 0u);
  EXPECT_EQ(end.queued, 0u);
  EXPECT_EQ(end.shell + end.reads + end.mutations + end.plugins, 0u);
  expect_ok(*b);
}

}  // namespace
