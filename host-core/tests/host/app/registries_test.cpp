#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state_registries.h"
#include "turn/permissions.h"

namespace {

using namespace std::chrono_literals;
using permissions::PermissionDecision;
using permissions::PermissionManager;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<runtime::TimePoint> t =
      std::make_shared<runtime::TimePoint>(runtime::TimePoint{} + 1000h);
  state::NowFn fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(runtime::Clock::duration d) { *t += d; }
};

// --- rate windows ---

TEST(RegistriesRate, LimitPerKeyWithinTheWindow) {
  FakeClock clock;
  state::RateWindow import(clock.fn());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(import.allowed("plugin-a", state::kPluginImportLimit)) << i;
    clock.advance(1s);
  }
  EXPECT_FALSE(import.allowed("plugin-a", state::kPluginImportLimit));
  EXPECT_TRUE(import.allowed("plugin-b", state::kPluginImportLimit));  // counted apart

  // Each method has its own window.
  state::RateWindow batch(clock.fn());
  state::RateWindow del(clock.fn());
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(batch.allowed("plugin-a", state::kPluginImportBatchLimit));
  EXPECT_FALSE(batch.allowed("plugin-a", state::kPluginImportBatchLimit));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(del.allowed("plugin-a", state::kPluginDeleteLimit));
  EXPECT_FALSE(del.allowed("plugin-a", state::kPluginDeleteLimit));
}

TEST(RegistriesRate, RefusalsDoNotCountAndTheBoundaryIsSixtySeconds) {
  FakeClock clock;
  state::RateWindow w(clock.fn());
  EXPECT_TRUE(w.allowed("k", 2));  // t = 0
  clock.advance(10s);
  EXPECT_TRUE(w.allowed("k", 2));  // t = 10
  for (int i = 0; i < 5; ++i) {
    clock.advance(5s);
    EXPECT_FALSE(w.allowed("k", 2));  // refused calls record nothing
  }
  EXPECT_EQ(w.recorded("k"), 2u);
  clock.advance(60s - 35s - 1ms);  // t = 59.999: the first call still counts
  EXPECT_FALSE(w.allowed("k", 2));
  clock.advance(1ms);  // t = 60.0: it no longer does
  EXPECT_TRUE(w.allowed("k", 2));
  EXPECT_FALSE(w.allowed("k", 2));
  EXPECT_EQ(w.recorded("k"), 2u);
}

// --- pending permissions ---

// A request made and registered the way the tool pipeline does it; returns its id and the end
// the tool call waits on.
std::pair<std::string, runtime::OneShotReceiver<PermissionDecision>> ask(
    PermissionManager& manager, state::PendingPermissions& pending, const std::string& session,
    const std::string& call, bool register_it = true) {
  auto created = manager.create_request_with_risk_and_shell(nlohmann::json::object(), session,
                                                            call, "Bash", "why", std::nullopt,
                                                            std::nullopt);
  if (register_it) pending.register_request(manager, created.request.request_id, session, call);
  return {created.request.request_id, std::move(created.answer)};
}

TEST(RegistriesPermissions, ResolveDeliversAndForgets) {
  PermissionManager manager;
  state::PendingPermissions pending;
  auto [id, rx] = ask(manager, pending, "s1", "call-1");
  ASSERT_TRUE(pending.resolve(manager, id, PermissionDecision::AllowSession).has_value());
  EXPECT_EQ(rx.try_recv().value(), PermissionDecision::AllowSession);
  EXPECT_FALSE(pending.contains(id));
  EXPECT_FALSE(manager.contains(id));
}

TEST(RegistriesPermissions, ResolveUnknownToManagerStillForgetsTheEntry) {
  PermissionManager manager;
  state::PendingPermissions pending;
  auto [id, rx] = ask(manager, pending, "s1", "call-1");
  // The manager answered it on another path (the registry entry stays until its next use).
  ASSERT_TRUE(manager.resolve(id, PermissionDecision::Deny).has_value());
  Status r = pending.resolve(manager, id, PermissionDecision::AllowOnce);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "NOT_FOUND");
  EXPECT_FALSE(pending.contains(id));
  EXPECT_EQ(pending.resolve(manager, "never", PermissionDecision::Deny).error().message,
            "NOT_FOUND");
}

TEST(RegistriesPermissions, CancelForToolDeniesOneWaiter) {
  PermissionManager manager;
  state::PendingPermissions pending;
  auto [id1, rx] = ask(manager, pending, "s1", "call-1");
  auto [id2, other] = ask(manager, pending, "s1", "call-2");

  EXPECT_TRUE(pending.cancel_for_tool(manager, "s1", "call-1"));
  EXPECT_EQ(rx.try_recv().value(), PermissionDecision::Deny);
  EXPECT_FALSE(pending.contains(id1));
  EXPECT_EQ(other.try_recv().error(), runtime::RecvError::kEmpty);  // untouched
  EXPECT_TRUE(manager.contains(id2));

  // No entry for the pair: false, and the manager is not consulted (its request stays).
  auto [id3, unregistered] = ask(manager, pending, "s9", "call-9", /*register_it=*/false);
  EXPECT_FALSE(pending.cancel_for_tool(manager, "s9", "call-9"));
  EXPECT_TRUE(manager.contains(id3));
  // Pairs compare exactly.
  EXPECT_FALSE(pending.cancel_for_tool(manager, "S1", "call-2"));
}

TEST(RegistriesPermissions, WaiterInAnotherThreadGetsTheDecision) {
  PermissionManager manager;
  state::PendingPermissions pending;
  auto [id, rx] = ask(manager, pending, "s1", "call-1");
  std::optional<PermissionDecision> got;
  std::thread waiter([&, &rx = rx] { got = rx.recv(); });
  ASSERT_TRUE(pending.resolve(manager, id, PermissionDecision::AllowOnce).has_value());
  waiter.join();
  EXPECT_EQ(got, PermissionDecision::AllowOnce);
}

TEST(RegistriesPermissions, DenyAllAtShutdown) {
  PermissionManager manager;
  state::PendingPermissions pending;
  auto [ida, a] = ask(manager, pending, "s1", "c1");
  auto [idb, b] = ask(manager, pending, "s2", "c2");
  { auto gone = ask(manager, pending, "s3", "c3"); }  // its tool call stopped waiting
  auto [idu, unregistered] = ask(manager, pending, "s4", "c4", /*register_it=*/false);
  pending.deny_all(manager);
  EXPECT_EQ(a.try_recv().value(), PermissionDecision::Deny);
  EXPECT_EQ(b.try_recv().value(), PermissionDecision::Deny);
  EXPECT_EQ(pending.size(), 0u);
  // Only registered requests are answered; the abandoned one is gone from both.
  EXPECT_EQ(unregistered.try_recv().error(), runtime::RecvError::kEmpty);
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_TRUE(manager.contains(idu));
}

TEST(RegistriesPermissions, AbandonedRequestLeavesManagerAndRegistry) {
  PermissionManager manager;
  state::PendingPermissions pending;
  std::string gone_id;
  {
    auto [id, rx] = ask(manager, pending, "s1", "c1");
    gone_id = id;
  }  // the waiting call gave up (its request budget ran out)
  auto [live_id, live] = ask(manager, pending, "s1", "c2");
  EXPECT_FALSE(manager.contains(gone_id));
  EXPECT_FALSE(pending.contains(gone_id));
  EXPECT_TRUE(pending.contains(live_id));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending.cancel_for_tool(manager, "s1", "c1"));
  EXPECT_EQ(pending.resolve(manager, gone_id, PermissionDecision::AllowOnce).error().message,
            "NOT_FOUND");
  ASSERT_EQ(manager.pending_requests(std::nullopt).size(), 1u);
}

TEST(RegistriesPermissions, DecisionWords) {
  for (auto d :
       {PermissionDecision::AllowOnce, PermissionDecision::AllowSession, PermissionDecision::Deny})
    EXPECT_EQ(permissions::parse_decision(permissions::to_string(d)), d);
  EXPECT_EQ(permissions::to_string(PermissionDecision::AllowSession), "allow-session");
  EXPECT_FALSE(permissions::parse_decision("Deny").has_value());
}

// --- Bash cancellations and tombstones ---

TEST(RegistriesBash, AbortOfWatchedCallWakesIt) {
  FakeClock clock;
  state::BashCancellations bash(clock.fn());
  auto rx = bash.register_call("s1", "c1", false);
  ASSERT_TRUE(rx.has_value());
  EXPECT_FALSE(rx->borrow());
  bool seen = false;
  std::thread runner([&] { seen = rx->wait_for([](bool v) { return v; }).value_or(false); });
  auto out = bash.abort_or_queue("s1", "c1");
  runner.join();
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(out.queued);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(bash.has_tombstone("s1", "c1"));
}

TEST(RegistriesBash, AbortBeforeRegistrationLeavesATombstone) {
  FakeClock clock;
  state::BashCancellations bash(clock.fn());
  auto out = bash.abort_or_queue("s1", "c1");
  EXPECT_TRUE(out.queued);
  EXPECT_FALSE(out.aborted);
  clock.advance(59s);
  auto rx = bash.register_call("s1", "c1", false);
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(rx->borrow());                     // cancelled before it begins
  EXPECT_FALSE(bash.has_tombstone("s1", "c1"));  // consumed

  // 60 s or more before the registration: no effect.
  bash.abort_or_queue("s1", "c2");
  clock.advance(60s);
  auto late = bash.register_call("s1", "c2", false);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->borrow());
}

TEST(RegistriesBash, SecondRegistrationIsBusy) {
  state::BashCancellations bash;
  auto first = bash.register_call("s1", "c1", false);
  ASSERT_TRUE(first.has_value());
  auto second = bash.register_call("s1", "c1", false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "TOOL_BUSY");
  // The first registration is intact and still abortable.
  EXPECT_TRUE(bash.abort_or_queue("s1", "c1").aborted);
  EXPECT_TRUE(first->borrow());
}

TEST(RegistriesBash, DroppedReceiverMeansQueuedNotAborted) {
  state::BashCancellations bash;
  { auto rx = bash.register_call("s1", "c1", false); }
  auto out = bash.abort_or_queue("s1", "c1");
  EXPECT_TRUE(out.queued);
  EXPECT_FALSE(out.aborted);
  EXPECT_TRUE(bash.is_registered("s1", "c1"));  // stays until cleared
  EXPECT_TRUE(bash.has_tombstone("s1", "c1"));
  EXPECT_EQ(bash.register_call("s1", "c1", false).error().message, "TOOL_BUSY");
  bash.clear("s1", "c1");
  EXPECT_FALSE(bash.is_registered("s1", "c1"));
  EXPECT_FALSE(bash.has_tombstone("s1", "c1"));
  bash.clear("s1", "c1");  // absence is no error
}

TEST(RegistriesBash, ClearTellsTheWaiterNoChangeWillCome) {
  state::BashCancellations bash;
  auto rx = bash.register_call("s1", "c1", false);
  ASSERT_TRUE(rx.has_value());
  bash.clear("s1", "c1");
  EXPECT_FALSE(rx->changed());  // sender gone, nothing newer: returns at once
  EXPECT_FALSE(rx->sender_alive());
}

TEST(RegistriesBash, TombstonesAreCappedOldestFirst) {
  FakeClock clock;
  state::BashCancellations bash(clock.fn());
  for (int i = 0; i < 1025; ++i) {
    bash.abort_or_queue("s", "call-" + std::to_string(i));
    clock.advance(1ms);
  }
  EXPECT_EQ(bash.tombstone_count(), 1025u);
  bash.abort_or_queue("s", "call-1025");
  EXPECT_EQ(bash.tombstone_count(), 1025u);
  EXPECT_FALSE(bash.has_tombstone("s", "call-0"));  // the earliest went first
  EXPECT_TRUE(bash.has_tombstone("s", "call-1"));
  EXPECT_TRUE(bash.has_tombstone("s", "call-1025"));
  bash.prune_tombstones();
  EXPECT_EQ(bash.tombstone_count(), 1024u);
  EXPECT_FALSE(bash.has_tombstone("s", "call-1"));
  // All of them age out together.
  clock.advance(60s);
  bash.prune_tombstones();
  EXPECT_EQ(bash.tombstone_count(), 0u);
}

TEST(RegistriesBash, ShutdownCancelsWatchedCallsAndRefusesNewOnes) {
  state::BashCancellations bash;
  auto watched = bash.register_call("s1", "c1", false);
  { auto abandoned = bash.register_call("s1", "c2", false); }
  bash.abort_or_queue("s2", "c3");
  bash.cancel_all();
  bash.clear_tombstones();
  EXPECT_TRUE(watched->borrow());
  EXPECT_EQ(bash.registration_count(), 0u);
  EXPECT_EQ(bash.tombstone_count(), 0u);
  auto refused = bash.register_call("s9", "c9", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "HOST_SHUTTING_DOWN");
  EXPECT_EQ(bash.registration_count(), 0u);
}

}  // namespace
