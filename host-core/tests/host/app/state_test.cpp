#include "app/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/wait.h"
#include "runtime/cancel.h"

namespace fs = std::filesystem;

TEST(AppState, OpenCreatesTheResourcesInTheirInitialState) {
  test_files::TempDir tmp("velt-state-open");
  const fs::path& root = tmp.path();
  auto st = state::AppState::open(root);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->data_root, root);
  EXPECT_TRUE(fs::exists(root / "tarn.sqlite"));
  EXPECT_TRUE(fs::is_directory(root / "secrets"));
  EXPECT_FALSE(st->workspace.is_open());
  EXPECT_FALSE(st->handshake_done);
  EXPECT_FALSE(st->shutting_down);
  EXPECT_EQ(st->tool_budget->snapshot().total, 16u);
  EXPECT_FALSE(st->config_sync_running->load());
  EXPECT_EQ(st->mcp_servers.state().kind(), "mcp");
  EXPECT_EQ(st->subagents.builtins().kind(), "subagent-builtins");
}

TEST(AppState, SettingsStoredBeforeOpenChooseTheMarketChannel) {
  test_files::TempDir tmp("velt-state-market");
  const fs::path& root = tmp.path();
  {
    auto st = state::AppState::open(root);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->db.set_setting("app", {{"pluginMarketSource", " mirror "}}));
  }
  auto st = state::AppState::open(root);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->plugins.market_channel(), plugins::marketplace::MarketChannel::Mirror);
}

// A file that is not a database is kept aside as it is, and the state opens on a new database.
TEST(AppState, ADatabaseThatIsNotADatabaseIsKeptAsideAndReplaced) {
  test_files::TempDir tmp("velt-state-notdb");
  const fs::path& root = tmp.path();
  const std::string junk(4096, 'x');
  std::ofstream(root / "tarn.sqlite") << junk;
  auto st = state::AppState::open(root);
  ASSERT_TRUE(st) << st.error().message;
  const auto& kept = st->data_recovery["database"]["keptFiles"];
  ASSERT_EQ(kept.size(), 1u) << st->data_recovery.dump();
  std::ifstream in(kept[0].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  EXPECT_TRUE(fs::is_directory(root / "secrets"));
  EXPECT_TRUE(st->db.conn.query_i64("SELECT COUNT(*) FROM sessions"));
}

TEST(AppState, ShutdownCancelsWaitersAndLeavesGrantsAndRateWindows) {
  test_files::TempDir tmp("velt-state-shutdown");
  const fs::path& root = tmp.path();
  auto st = state::AppState::open(root);
  ASSERT_TRUE(st);
  auto watch = st->bash_cancellations.register_call("s1", "call1", false);
  ASSERT_TRUE(watch);
  auto created = st->permissions.create_request_with_risk_and_shell(
      nlohmann::json::object(), "s1", "call2", "Bash", "why", std::nullopt, std::nullopt);
  auto decision = std::move(created.answer);
  st->pending_permissions.register_request(st->permissions, created.request.request_id, "s1",
                                           "call2");
  st->bash_cancellations.abort_or_queue("s1", "later");
  auto [exec_tx, exec_rx] = runtime::make_oneshot<nlohmann::json>();
  st->plugin_executions.emplace("exec1", std::move(exec_tx));
  st->session_grants["s1"] = {"Bash"};
  ASSERT_TRUE(st->plugin_import_rate.allowed("plugin-a", 10));

  st->shutdown();

  EXPECT_TRUE(st->shutting_down);
  EXPECT_TRUE(watch->borrow());
  auto answer = decision.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, permissions::PermissionDecision::Deny);
  EXPECT_EQ(st->pending_permissions.size(), 0u);
  EXPECT_EQ(st->bash_cancellations.registration_count(), 0u);
  EXPECT_EQ(st->bash_cancellations.tombstone_count(), 0u);
  EXPECT_TRUE(st->plugin_executions.empty());
  EXPECT_FALSE(exec_rx.recv()) << "the waiting plug-in call sees its channel closed";
  EXPECT_EQ(st->session_grants.at("s1").size(), 1u);
  EXPECT_EQ(st->plugin_import_rate.recorded("plugin-a"), 1u);
  auto refused = st->bash_cancellations.register_call("s1", "call3", st->shutting_down);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HOST_SHUTTING_DOWN");
}

namespace {

// A thread that runs `body`, which the test waits for with a deadline: a wait that never ends fails
// the test with its cause instead of hanging the suite. Such a thread is left running (detached),
// so `body` must own, or share, all it uses.
class Waiter {
 public:
  explicit Waiter(std::function<void()> body) {
    thread_ = std::thread([done = done_, body = std::move(body)] {
      body();
      *done = true;
    });
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (thread_.joinable()) thread_.detach();
  }
  // Whether the thread ended within the deadline; it is joined then.
  bool ended() {
    if (!test_wait::eventually([&] { return done_->load(); })) return false;
    thread_.join();
    return true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace

// A wait for the handshake ends when it is done, at once when it was done before, and with
// runtime::Cancelled when the waiter's context gives up first.
TEST(GateFlags, AWaitForTheHandshakeEndsWhenItIsDoneOrItsContextGivesUp) {
  auto flags = std::make_shared<state::GateFlags>();
  auto ctx = runtime::RequestCtx::make();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Waiter given_up([flags, ctx, cancelled] {
    runtime::CtxScope scope(ctx);
    try {
      flags->wait_for_handshake();
    } catch (const runtime::Cancelled&) {
      *cancelled = true;
    }
  });
  ctx->cancel();
  ASSERT_TRUE(given_up.ended()) << "a wait for the handshake went on after its context gave up";
  EXPECT_TRUE(*cancelled);

  auto through = std::make_shared<std::atomic<bool>>(false);
  Waiter waiter([flags, through] {
    flags->wait_for_handshake();
    *through = true;
  });
  flags->set_handshake_done();
  ASSERT_TRUE(waiter.ended()) << "a wait for the handshake went on after it was done";
  EXPECT_TRUE(*through);
  EXPECT_TRUE(flags->handshake_done.load());
  flags->wait_for_handshake();
}
