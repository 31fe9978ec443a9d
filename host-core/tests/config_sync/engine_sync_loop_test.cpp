// The entry points' failure bookkeeping and the background loop's decisions, on an injected wall
// clock and timer. The device's endpoint is a loopback port held bound but not listening, so a
// run that reaches the network fails at once with a connection error: "a run happened" shows as
// captures beyond the decision's one and a recorded failure, while a run that ends before the
// network (the approvals short cut) succeeds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "runtime/cancel.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

// A TCP port on 127.0.0.1 that refuses connections for as long as this object lives.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

constexpr int64_t kT0 = 1'800'000'000;

struct Fixture {
  RefusedPort port;
  Device dev{"loop", port.url(), ce::RemoteMode::Strict};
  db::Instant now{kT0, 0};
  uint8_t random = 0;
  cc::EntryClock clock{[this] { return now; }, [this] { return random; }};

  Fixture() {
    dev.edit_config([](ce::StoredConfig& c) { c.automatic_sync = true; });
    dev.put("skills", "s1", Item{.label = "One"});
  }
  size_t captures() const {
    return size_t(std::count(dev.model.events.begin(), dev.model.events.end(), "capture"));
  }
  // One tick's decision and run; the number of captures it made (1 = decided only, 2 = ran).
  std::optional<Result<json::Value>> tick() {
    dev.model.events.clear();
    auto r = cc::sync_if_enabled(dev.shared(), rpc::Outgoing(), dev.model, clock);
    return r;
  }
  db::Instant ago(int64_t seconds, uint32_t nanos = 0) const {
    db::Instant t{now.seconds - seconds, 0};
    if (nanos) {
      t.seconds -= 1;
      t.nanos = 1'000'000'000 - nanos;
    }
    return t;
  }
};

TEST(SyncLoop, TicksThatDoNothingWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
  };
  const std::vector<Case> cases = {
      {"paused", [](Fixture& f) { f.dev.edit_config([](auto& c) { c.paused = true; }); }},
      {"disabled", [](Fixture& f) { f.dev.edit_config([](auto& c) { c.enabled = false; }); }},
      {"automatic off",
       [](Fixture& f) { f.dev.edit_config([](auto& c) { c.automatic_sync = false; }); }},
      {"vault locked",
       [](Fixture& f) {
         auto g = f.dev.shared().lock();
         ASSERT_TRUE(g->secrets.remove(ce::vault_key_ref(kVaultId)));
       }},
      {"AUTH_REQUIRED", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_error_code = "AUTH_REQUIRED";
           c.next_retry_at = f.ago(100);
         });
       }},
      {"LOCKED", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_error_code = "LOCKED";
           c.next_retry_at = f.ago(100);
         });
       }},
      {"UNSUPPORTED_SERVER", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) { c.last_error_code = "UNSUPPORTED_SERVER"; });
       }},
      {"retry time ahead", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_error_code = "OFFLINE";
           c.next_retry_at = db::Instant{f.now.seconds, 1};
         });
       }},
      // A pending local change is written only once; a younger one does not run.
      {"local change settling", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_local_digest = std::string(64, '0');
           c.local_change_seen_at = f.ago(29, 999'999'999);
         });
       }},
      {"recent success, nothing changed", [](Fixture& f) {
         const std::string d = f.dev.digest();
         f.dev.edit_config([&](auto& c) {
           c.last_local_digest = d;
           c.last_success_at = f.ago(299, 999'000'000);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const ce::StoredConfig before = f.dev.config();
    EXPECT_FALSE(f.tick().has_value());
    EXPECT_LE(f.captures(), 1u);
    EXPECT_EQ(f.dev.config(), before);
  }
}

TEST(SyncLoop, NoStoredConfigurationIsNothingDue) {
  Fixture f;
  {
    auto g = f.dev.shared().lock();
    ASSERT_TRUE(g->db.kv_delete(ce::kConfigNamespace, ce::kConfigKey));
  }
  EXPECT_FALSE(f.tick().has_value());
  EXPECT_EQ(f.captures(), 0u);
  auto g = f.dev.shared().lock();
  auto c = ce::load_config(*g);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(SyncLoop, DueTicksRunAndRecordTheFailure) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
  };
  const std::vector<Case> cases = {
      {"never synced", [](Fixture&) {}},
      {"success 300 s old", [](Fixture& f) {
         const std::string d = f.dev.digest();
         f.dev.edit_config([&](auto& c) {
           c.last_local_digest = d;
           c.last_success_at = f.ago(300);
         });
       }},
      {"local change seen 30 s ago", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_local_digest = std::string(64, '0');
           c.local_change_seen_at = f.ago(30);
           c.last_success_at = f.ago(1);
         });
       }},
      // Codes other than the three stopping ones only delay runs.
      {"OFFLINE, retry time passed", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_error_code = "OFFLINE";
           c.retry_count = 3;
           c.next_retry_at = f.now;
         });
       }},
      {"CONFLICT, retry time passed", [](Fixture& f) {
         f.dev.edit_config([&](auto& c) {
           c.last_error_code = "CONFLICT";
           c.retry_count = 3;
           c.next_retry_at = f.ago(1);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const uint32_t before = f.dev.config().retry_count;
    auto r = f.tick();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_GE(f.captures(), 2u);
    const ce::StoredConfig after = f.dev.config();
    EXPECT_EQ(after.retry_count, before + 1);
    EXPECT_EQ(after.last_error_code, "OFFLINE") << r->error().message;
    EXPECT_EQ(after.last_error, r->error().message);
  }
}

TEST(SyncLoop, ALocalChangeSettlesThirtySecondsFromFirstSight) {
  Fixture f;
  const std::string d = f.dev.digest();
  f.dev.edit_config([&](auto& c) {
    c.last_local_digest = d;
    c.last_success_at = f.now;
  });
  f.dev.put("skills", "s2", Item{.label = "Two"});

  EXPECT_FALSE(f.tick().has_value());
  EXPECT_EQ(f.dev.config().local_change_seen_at, f.now);
  const db::Instant seen = f.now;

  // A further change while it settles does not move the time first seen.
  f.now.seconds += 29;
  f.dev.put("skills", "s3", Item{.label = "Three"});
  EXPECT_FALSE(f.tick().has_value());
  EXPECT_EQ(f.dev.config().local_change_seen_at, seen);

  f.now.seconds += 1;
  auto r = f.tick();
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(f.captures(), 2u);
}

TEST(SyncLoop, AnUndoneChangeClearsTheTimeFirstSeen) {
  Fixture f;
  const std::string d = f.dev.digest();
  f.dev.edit_config([&](auto& c) {
    c.last_local_digest = d;
    c.last_success_at = f.now;
  });
  f.dev.put("skills", "s2", Item{.label = "Two"});
  EXPECT_FALSE(f.tick().has_value());
  ASSERT_TRUE(f.dev.config().local_change_seen_at);

  f.dev.remove("skills", "s2");
  f.now.seconds += 30;
  EXPECT_FALSE(f.tick().has_value());
  EXPECT_FALSE(f.dev.config().local_change_seen_at);
  EXPECT_EQ(f.dev.config().retry_count, 0u);
}

// Approvals wait and nothing changed: a due tick ends at the run's short cut without a request
// (the refused port would fail it), and since the success time does not move it repeats.
TEST(SyncLoop, TheApprovalsShortCutRepeatsWithoutARequest) {
  Fixture f;
  const std::string d = f.dev.digest();
  const db::Instant success = f.ago(300);
  f.dev.edit_config([&](auto& c) {
    c.last_local_digest = d;
    c.last_success_at = success;
  });
  ce::PendingBundle b;
  b.manifest.revision_id = "r1";
  b.manifest.created_at = "2027-01-01T00:00:00Z";
  b.remote_revision_id = "r1";
  b.journal_state = std::string(ce::kJournalStaged);
  ce::PendingApproval a;
  a.entity = cd::entity("subagents", "helper", "Helper", json::Value::object(), true, false,
                        false, {});
  a.approval_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  a.reason = "securityChange";
  b.approvals.push_back(a);
  f.dev.store_pending(b);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = f.tick();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_GE(f.captures(), 2u);
    EXPECT_EQ(f.dev.config().last_success_at, success);
    EXPECT_EQ(f.dev.config().retry_count, 0u);
    f.now.seconds += 30;
  }
}

TEST(SyncEntry, TheBackOffAfterAFailure) {
  struct Case {
    uint32_t before;
    uint8_t random;
    uint32_t after;
    int64_t delay;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 2},           {0, 6, 1, 8},   {0, 7, 1, 2},     {0, 255, 1, 2 + 255 % 7},
      {4, 6, 5, 38},          {6, 3, 7, 131}, {7, 0, 8, 256},   {8, 6, 8, 262},
      {4'000'000'000u, 1, 8, 257}, {UINT32_MAX, 0, 8, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.random));
    Fixture f;
    f.random = c.random;
    f.dev.edit_config([&](auto& s) { s.retry_count = c.before; });
    const cp::NoSyncProgress quiet;
    auto [tx, rx] = runtime::make_queue<std::string>();
    auto r = cc::sync_now_with(f.dev.shared(), tx, quiet, f.dev.model, f.clock);
    ASSERT_FALSE(r);
    const ce::StoredConfig after = f.dev.config();
    EXPECT_EQ(after.retry_count, c.after);
    EXPECT_EQ(after.next_retry_at, (db::Instant{kT0 + c.delay, 0}));
    EXPECT_EQ(after.last_error_code, "OFFLINE");
    // The run's own notifications, then the bookkeeping's, which shows the error.
    std::optional<json::Value> last;
    while (auto line = rx.try_recv()) last = json::Value::parse(*line);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("method"), "configSync.changed");
    EXPECT_EQ(last->at("params").at("lastError"), r.error().message);
  }
}

TEST(SyncEntry, AFailureWithoutAConfigurationSavesNothingAndNotifies) {
  Fixture f;
  {
    auto g = f.dev.shared().lock();
    ASSERT_TRUE(g->db.kv_delete(ce::kConfigNamespace, ce::kConfigKey));
  }
  const cp::NoSyncProgress quiet;
  auto [tx, rx] = runtime::make_queue<std::string>();
  auto r = cc::sync_now_with(f.dev.shared(), tx, quiet, f.dev.model, f.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CONFIG_SYNC_INVALID: sync is not configured");
  std::vector<std::string> methods;
  while (auto line = rx.try_recv()) methods.push_back(json::Value::parse(*line).at("method"));
  EXPECT_EQ(methods.back(), "configSync.changed");
  auto g = f.dev.shared().lock();
  auto c = ce::load_config(*g);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

// The timer: the first tick at once, then a 30 s grid; a tick whose work outlasts the next
// tick skips it instead of making it up.
TEST(SyncLoop, TicksKeepTheGridAndSkipMissedOnes) {
  Fixture f;
  const runtime::TimePoint start = runtime::Clock::now();
  runtime::TimePoint fake = start;
  std::vector<std::chrono::seconds> waits;
  std::vector<size_t> captures_at_wait;
  cc::LoopTimer timer;
  timer.now = [&] { return fake; };
  timer.wait_until = [&](runtime::TimePoint t) {
    captures_at_wait.push_back(f.captures());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start));
    if (waits.size() == 5) throw runtime::Cancelled(runtime::CancelReason::kCancelled);
    fake = t;
    // The second tick's work takes 65 s.
    if (waits.size() == 2) fake += std::chrono::seconds(65);
  };
  EXPECT_THROW(cc::run_sync_loop(f.dev.shared(), rpc::Outgoing(), f.dev.model, timer, f.clock),
               runtime::Cancelled);
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(0), seconds(30), seconds(120), seconds(150),
                                         seconds(180)}));
  // Never synced: the first tick, at once, ran (a decision's capture and the run's).
  EXPECT_GE(captures_at_wait[1], 2u);
}

}  // namespace
}  // namespace sync_test
