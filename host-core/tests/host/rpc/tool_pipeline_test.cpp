// The tool call pipeline in process, on a real application state: what an abandoned call leaves
// behind (nothing), the admission refusals of a full tool budget, and a stored sandbox setting
// that fails its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files.h"
#include "common/method_calls.h"
#include "common/wait.h"
#include "runtime/cancel.h"
#include "tools/tool_budget.h"

namespace tool_pipeline_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Pipeline : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open(data_.path()));
    fs::create_directories(ws_.path() / "p");
    workspace_ = fs::canonical(ws_.path() / "p");
    session_ = ok("session.create", {{"projectPath", workspace_.string()}})["session"]["id"];
  }
  void TearDown() override { close(); }

  void permission_mode(const char* mode) {
    ok("session.configure", {{"id", session_}, {"mode", "agent"}, {"permissionMode", mode}});
  }
  json params(const std::string& tool, json args, const std::string& call_id) {
    json p = {{"sessionId", session_},
              {"toolCallId", call_id},
              {"toolName", tool},
              {"args", std::move(args)},
              {"mode", "agent"}};
    if (tool == "Bash") {
      p["expectedCommandShellId"] = "bash";
      p["expectedCommandShellDialect"] = "posix";
    }
    return p;
  }
  // Runs one call on another request thread under its own context; `until` says when the call
  // has reached the wait the test is about, and then the context is cancelled.
  bool abandoned(json call, const std::function<bool()>& until) {
    auto ctx = runtime::RequestCtx::make();
    bool cancelled = false;
    rpc::Outgoing out = out_;
    std::thread request([&, out]() mutable {
      runtime::CtxScope scope(ctx);
      try {
        (void)rpc::handle_request(state_, out, "tools.execute", call);
      } catch (const runtime::Cancelled&) {
        cancelled = true;
      }
    });
    const bool reached = test_wait::eventually(until);
    ctx->cancel();
    request.join();
    EXPECT_TRUE(reached);
    return cancelled;
  }
  tool_budget::Snapshot budget() { return state_->lock()->tool_budget->snapshot(); }
  // app.health says the sandbox is unavailable, `cause` among what is missing.
  void expect_sandbox_unavailable(const std::string& cause) {
    json health = ok("app.health")["sandbox"];
    EXPECT_EQ(health["available"], false) << health.dump();
    EXPECT_NE(std::find(health["missing"].begin(), health["missing"].end(), json(cause)),
              health["missing"].end())
        << health.dump();
  }

  test_files::TempDir data_{"velt-pipeline"};
  test_files::TempDir ws_{"velt-pipeline-ws"};
  fs::path workspace_;
  std::string session_;
};

TEST_F(Pipeline, AbandonedPermissionWaitLeavesNothing) {
  permission_mode("ask");
  std::string request_id;
  ASSERT_TRUE(abandoned(params("Bash", {{"command", "true"}}, "bash-1"), [&] {
    json listed = ok("permissions.pending")["requests"];
    if (listed.empty()) return false;
    request_id = listed[0]["requestId"];
    return true;
  }));
  EXPECT_EQ(ok("permissions.pending")["requests"], json::array());
  EXPECT_EQ(error("permissions.resolve",
                  {{"requestId", request_id}, {"decision", "allow-once"}})["errorCode"],
            "NOT_FOUND");
  auto st = state_->lock();
  EXPECT_FALSE(st->bash_cancellations.is_registered(session_, "bash-1"));
  EXPECT_EQ(st->pending_permissions.size(), 0u);
  EXPECT_EQ(st->tool_budget->snapshot().active, 0u);
}

TEST_F(Pipeline, AbandonedDesktopCallLeavesNothing) {
  permission_mode("auto");
  ASSERT_TRUE(abandoned(params("plugin_fmt", json::object(), "plug-1"),
                        [&] { return !state_->lock()->plugin_executions.empty(); }));
  EXPECT_TRUE(state_->lock()->plugin_executions.empty());
  EXPECT_EQ(budget().active, 0u);
}

TEST_F(Pipeline, AbandonedQueuedCallGivesItsPlaceBack) {
  permission_mode("auto");
  auto shared = state_->lock()->tool_budget;
  std::vector<tool_budget::ToolPermit> held;
  // Four running calls fill the session's share.
  for (int i = 0; i < 4; ++i) {
    auto admitted = shared->admit_or_enqueue(session_, "Read");
    ASSERT_TRUE(admitted && std::holds_alternative<tool_budget::ToolPermit>(*admitted));
    held.push_back(std::move(std::get<tool_budget::ToolPermit>(*admitted)));
  }
  test_files::write(workspace_ / "a.txt", "a\n");
  ASSERT_TRUE(abandoned(params("Read", {{"path", "a.txt"}}, "read-1"),
                        [&] { return budget().queued == 1; }));
  EXPECT_EQ(budget().queued, 0u);
  EXPECT_EQ(budget().active, 4u);
  held.clear();
  EXPECT_EQ(budget().active, 0u);
  EXPECT_TRUE(shared->check_invariants());
}

TEST_F(Pipeline, FullQueueAndTimedOutAdmission) {
  permission_mode("auto");
  auto shared = state_->lock()->tool_budget;
  std::vector<tool_budget::ToolPermit> running;
  std::vector<tool_budget::QueueGuard> waiting;
  // Sixteen running calls over four sessions fill the host; 64 places fill the queue (more than
  // the 32 request slots could ever hold, so they are made here directly).
  const char* kinds[] = {"Read", "Read", "Bash", "plugin_x"};  // within each class's own cap
  for (int i = 0; i < 16; ++i) {
    auto admitted = shared->admit_or_enqueue("other-" + std::to_string(i / 4), kinds[i / 4]);
    ASSERT_TRUE(admitted && std::holds_alternative<tool_budget::ToolPermit>(*admitted));
    running.push_back(std::move(std::get<tool_budget::ToolPermit>(*admitted)));
  }
  for (int i = 0; i < 64; ++i) {
    auto queued = shared->admit_or_enqueue("queued", "Read");
    ASSERT_TRUE(queued && std::holds_alternative<tool_budget::QueueGuard>(*queued));
    waiting.push_back(std::move(std::get<tool_budget::QueueGuard>(*queued)));
  }
  json full = ok("tools.execute", params("plugin_fmt", json::object(), "full-1"));
  EXPECT_EQ(full["errorCode"], "HOST_OVERLOADED");
  EXPECT_EQ(full["denied"], false);
  EXPECT_EQ(full["content"],
            json({{"error", "host tool capacity is exhausted; bounded queue is full (65 queued)"},
                  {"code", "HOST_OVERLOADED"}}));

  waiting.clear();
  state_->lock()->tool_admission_timeout = std::chrono::milliseconds(200);
  json late = ok("tools.execute", params("Bash", {{"command", "true"}}, "late-1"));
  EXPECT_EQ(late["errorCode"], "HOST_OVERLOADED");
  EXPECT_EQ(late["content"]["error"], "host tool capacity did not become available in time");
  EXPECT_EQ(late["commandShellId"], "bash");
  // Refused before it ran: no audit row, nothing left queued.
  EXPECT_EQ(budget().queued, 0u);
  auto st = state_->lock();
  EXPECT_FALSE(st->bash_cancellations.is_registered(session_, "late-1"));
}

// A shellSandbox stored behind the settings' back (edited by hand, written by another version)
// that fails their checks is never read as a looser one: each Bash call fails with
// SANDBOX_UNAVAILABLE naming the key, nothing runs, and app.health says why.
TEST_F(Pipeline, InvalidStoredSandboxSettingFailsTheCall) {
  permission_mode("auto");
  const fs::path out = workspace_ / "out.txt";
  const std::pair<json, std::string> cases[] = {
      {json("off"), "shellSandbox must be an object"},
      {json{{"mode", "readonly"}}, "shellSandbox.mode must be workspace-write, read-only or off"},
      {json{{"mode", "read-only"}, {"network", "false"}}, "shellSandbox.network must be true, false or \"ask\""},
      {json{{"writableRoots", {"rel"}}},
       "shellSandbox.writableRoots must be a list of absolute paths"},
      // One path where a list belongs: read key by key, nothing would be denied.
      {json{{"deniedPaths", (ws_.path() / "secret").string()}},
       "shellSandbox.deniedPaths must be a list of absolute paths"},
  };
  int n = 0;
  for (const auto& [stored, cause] : cases) {
    SCOPED_TRACE(stored.dump());
    ASSERT_TRUE(state_->lock()->db.kv_set("app", "app", json{{"shellSandbox", stored}}));
    const std::string said =
        "the stored shellSandbox setting is invalid: " + cause + " (set shellSandbox again)";
    json r = ok("tools.execute",
                params("Bash", {{"command", "echo ran > out.txt"}}, "bad-" + std::to_string(++n)));
    EXPECT_EQ(r["errorCode"], "SANDBOX_UNAVAILABLE") << r.dump();
    EXPECT_EQ(r["content"]["error"], said) << r.dump();
    EXPECT_FALSE(fs::exists(out));
    expect_sandbox_unavailable(said);
  }
  // Stored again through the settings, it runs.
  ok("settings.set", {{"shellSandbox", {{"mode", "off"}}}});
  json r = ok("tools.execute", params("Bash", {{"command", "echo ran > out.txt"}}, "good-1"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::exists(out));
}

// Stored settings that cannot be read (a damaged text, a value of another type than text) may
// have held a tighter sandbox than the defaults, here read-only without the network: every Bash
// call fails with SANDBOX_UNAVAILABLE and the cause, nothing runs, and app.health says why, until
// settings.set stores settings anew.
TEST_F(Pipeline, UnreadableStoredSettingsFailTheCall) {
  permission_mode("auto");
  const fs::path out = workspace_ / "out.txt";
  const json tight = {{"mode", "read-only"}, {"network", false}};
  const std::string again = "; set shellSandbox with settings.set to run commands again";
  const json defaults = ok("settings.get");
  struct Case {
    const char* damage;
    const char* sql;    // rewrites the stored row
    std::string cause;  // empty: a parse error, whatever the JSON reader says of it
  };
  const Case cases[] = {
      {"cut short",
       "UPDATE kv SET value_json = substr(value_json, 1, 20) WHERE ns = 'app' AND key = 'app'", ""},
      {"a BLOB",
       "UPDATE kv SET value_json = CAST(value_json AS BLOB) WHERE ns = 'app' AND key = 'app'",
       "stored value app/app is a BLOB, not text"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    ok("settings.set", {{"shellSandbox", tight}});
    ASSERT_TRUE(state_->lock()->db.conn.execute(c.sql));
    json r = ok("tools.execute", params("Bash", {{"command", "echo ran > out.txt"}},
                                        "damaged-" + std::to_string(++n)));
    EXPECT_EQ(r["errorCode"], "SANDBOX_UNAVAILABLE") << r.dump();
    const std::string said = r["content"].value("error", "");
    const std::string prefix = "the stored settings cannot be read: ";
    EXPECT_TRUE(said.starts_with(prefix) && said.ends_with(again)) << said;
    if (c.cause.empty())
      EXPECT_TRUE(said.starts_with(prefix + "parse error: ")) << said;
    else
      EXPECT_EQ(said, prefix + c.cause + again);
    EXPECT_FALSE(fs::exists(out));
    expect_sandbox_unavailable(said);
    // Every other reader still takes them as none.
    EXPECT_EQ(ok("settings.get"), defaults);

    // Stored anew, the call runs under what was stored.
    ok("settings.set", {{"shellSandbox", {{"mode", "off"}}}});
    json ran = ok("tools.execute", params("Bash", {{"command", "echo ran > out.txt"}},
                                          "stored-" + std::to_string(n)));
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ok("app.health")["sandbox"]["level"], "off");
    fs::remove(out);
  }
}

// A writable root inside the data root, stored behind the settings' back: the data root stays
// hidden whatever the setting says; the call fails naming the key, and nothing is written there.
TEST_F(Pipeline, StoredWritableRootInsideTheDataRootFailsTheCall) {
  permission_mode("auto");
  const fs::path data_root = state_->lock()->data_root;
  const fs::path planted = data_root / "secrets" / "planted";
  ASSERT_TRUE(state_->lock()->db.kv_set(
      "app", "app",
      json{{"shellSandbox", {{"writableRoots", {(data_root / "secrets").string()}}}}}));
  json r = ok("tools.execute",
              params("Bash", {{"command", "echo x > '" + planted.string() + "'"}}, "root-1"));
  EXPECT_EQ(r["errorCode"], "SANDBOX_UNAVAILABLE") << r.dump();
  EXPECT_EQ(r["content"]["error"],
            "the stored shellSandbox setting is invalid: shellSandbox.writableRoots must not lie "
            "inside a denied path: " +
                (data_root / "secrets").string() + " is inside " + data_root.string() +
                " (set shellSandbox again)")
      << r.dump();
  EXPECT_FALSE(fs::exists(planted));
}

}  // namespace

}  // namespace tool_pipeline_test
