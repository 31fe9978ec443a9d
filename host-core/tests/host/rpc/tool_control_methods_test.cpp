// The permission, review and tool-control methods through rpc::handle_request on a real
// application state: real permission requests and cancellation switches (the registries the
// tool call pipeline uses), a clock the test moves for the abort tombstones, real bash through
// the runner (this test binary), and real files, hashline tags and transcripts for rollback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "common/wait.h"
#include "runtime/queue.h"
#include "runtime/watch.h"
#include "tools/bash_tool.h"
#include "tools/dispatch.h"
#include "turn/permissions.h"
#include "turn/review.h"

namespace tool_control_methods_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using permissions::PermissionDecision;

json E(int code, const char* word, const std::string& message) {
  return json{{"code", code}, {"errorCode", word}, {"message", message}};
}

class ToolControl : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open(data_.path()));
    fs::create_directories(project_.path() / "p");
    project_dir_ = fs::canonical(project_.path() / "p");
    session_ = ok("session.create", {{"projectPath", project_dir_.string()}})["session"]["id"];
  }
  void TearDown() override { close(); }

  // A permission request as the pipeline makes one while it holds the state lock.
  runtime::OneShotReceiver<PermissionDecision> ask(const std::string& tool_call_id,
                                                   const std::string& tool_name,
                                                   std::string* request_id = nullptr,
                                                   const std::string& session = "") {
    const std::string sid = session.empty() ? session_ : session;
    auto st = state_->lock();
    auto created = st->permissions.create_request_with_risk_and_shell(
        json{{"command", "ls"}}, sid, tool_call_id, tool_name,
        std::string(permissions::reason_for(tool_name, false)), std::nullopt, std::nullopt);
    st->pending_permissions.register_request(st->permissions, created.request.request_id, sid,
                                             tool_call_id);
    if (request_id != nullptr) *request_id = created.request.request_id;
    return std::move(created.answer);
  }
  runtime::WatchReceiver<bool> register_bash(const std::string& tool_call_id) {
    auto st = state_->lock();
    auto rx = st->bash_cancellations.register_call(session_, tool_call_id, false);
    EXPECT_TRUE(rx) << (rx ? "" : rx.error().message);
    return std::move(*rx);
  }
  json abort(const std::string& tool_call_id) {
    return ok("tools.abort", {{"sessionId", session_}, {"toolCallId", tool_call_id}});
  }
  bool has_tombstone(const std::string& tool_call_id) {
    auto st = state_->lock();
    return st->bash_cancellations.has_tombstone(session_, tool_call_id);
  }

  test_files::TempDir data_{"velt-tool-control"};
  test_files::TempDir project_{"velt-tool-control-ws"};
  fs::path project_dir_;
  std::string session_;
};

const json kRunning = {{"ok", true}, {"found", true}, {"queued", false}, {"aborted", true}};
const json kQueued = {{"ok", true}, {"found", false}, {"queued", true}, {"aborted", true}};

TEST_F(ToolControl, AbortStopsARunningBashCall) {
  // A login shell reads the start-up files of its home folder; an empty one keeps them out.
  test_files::TempDir home{"velt-tool-control-home"};
  test_env::EnvGuard home_env("HOME", home.path().string());
  auto rx = register_bash("bash-1");
  auto [sink, lines] = runtime::make_queue<std::string>();
  tools::BashExecutionOptions options;
  options.session_id = session_;
  options.tool_call_id = "bash-1";
  options.command_shell_id = "bash";
  options.cancellation = rx;
  options.notifications = sink;
  const fs::path scratch = data_.path() / "scratch" / session_;
  fs::create_directories(scratch);
  std::optional<tools::ToolResult<json>> outcome;
  std::thread call([&] {
    outcome =
        tools::tool_bash(options, {{"command", "echo running; sleep 30"}}, project_dir_, scratch);
  });
  // The abort comes once the command has shown that it runs.
  while (auto line = lines.recv(nullptr)) {
    if (line->find("running") != std::string::npos) break;
  }
  EXPECT_EQ(abort("bash-1"), kRunning);
  call.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, "TOOL_ABORTED");
  EXPECT_FALSE(has_tombstone("bash-1"));
}

TEST_F(ToolControl, AbortDeniesCallsWaitingForPermission) {
  // A Bash call is registered before it asks, so its switch is raised as well.
  auto bash_switch = register_bash("bash-w");
  auto bash_answer = ask("bash-w", "Bash");
  EXPECT_EQ(abort("bash-w"), kRunning);
  EXPECT_EQ(bash_answer.recv(), PermissionDecision::Deny);
  EXPECT_TRUE(bash_switch.borrow());
  EXPECT_FALSE(has_tombstone("bash-w"));

  // An Edit has no switch: its request is denied and a tombstone stays behind.
  auto edit_answer = ask("edit-w", "Edit");
  EXPECT_EQ(abort("edit-w"),
            json({{"ok", true}, {"found", true}, {"queued", true}, {"aborted", true}}));
  EXPECT_EQ(edit_answer.recv(), PermissionDecision::Deny);
  EXPECT_TRUE(has_tombstone("edit-w"));
  EXPECT_EQ(ok("permissions.pending")["requests"], json::array());
}

TEST_F(ToolControl, AbortBeforeTheCallLeavesATombstoneForSixtySeconds) {
  auto now = std::make_shared<runtime::TimePoint>(runtime::Clock::now());
  {
    auto st = state_->lock();
    st->bash_cancellations = state::BashCancellations([now] { return *now; });
  }
  auto registered_cancelled = [&](const std::string& id) {
    auto st = state_->lock();
    auto rx = st->bash_cancellations.register_call(session_, id, false);
    EXPECT_TRUE(rx);
    bool raised = rx->borrow();
    st->bash_cancellations.clear(session_, id);
    return raised;
  };

  // Consumed within the minute.
  EXPECT_EQ(abort("early"), kQueued);
  *now += std::chrono::milliseconds(59'999);
  EXPECT_TRUE(registered_cancelled("early"));
  EXPECT_FALSE(has_tombstone("early"));
  EXPECT_FALSE(registered_cancelled("early"));

  // Ignored once 60 seconds have passed.
  EXPECT_EQ(abort("late"), kQueued);
  *now += std::chrono::seconds(60);
  EXPECT_FALSE(registered_cancelled("late"));

  // Ignored once 1,024 newer tombstones exist.
  EXPECT_EQ(abort("crowded"), kQueued);
  for (int i = 0; i < 1024; ++i) {
    *now += std::chrono::microseconds(1);
    abort("other-" + std::to_string(i));
  }
  EXPECT_FALSE(registered_cancelled("crowded"));
  EXPECT_TRUE(registered_cancelled("other-0"));
}

TEST_F(ToolControl, EachDecisionIsDeliveredOnceThenNotFound) {
  struct Case {
    json decision;  // null: key left out
    PermissionDecision want;
  } cases[] = {
      {"allow-once", PermissionDecision::AllowOnce},
      {"allow-session", PermissionDecision::AllowSession},
      {"deny", PermissionDecision::Deny},
      {"ALLOW-ONCE", PermissionDecision::Deny},
      {"allow_once", PermissionDecision::Deny},
      {true, PermissionDecision::Deny},
      {nullptr, PermissionDecision::Deny},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string request_id;
    auto answer = ask("call-" + std::to_string(n++), "Edit", &request_id);
    json params = {{"requestId", request_id}};
    if (!c.decision.is_null()) params["decision"] = c.decision;
    EXPECT_EQ(ok("permissions.resolve", params), json({{"ok", true}})) << c.decision.dump();
    EXPECT_EQ(answer.recv(), c.want) << c.decision.dump();
    EXPECT_EQ(error("permissions.resolve", params), E(1007, "NOT_FOUND", "NOT_FOUND"));
  }
  // The pipeline's registry forgot every answered request.
  auto st = state_->lock();
  EXPECT_EQ(st->pending_permissions.size(), 0u);
}

TEST_F(ToolControl, PendingListsOldestFirstAndFiltersBySession) {
  const std::string other = ok("session.create")["session"]["id"];
  std::string first_id, second_id, third_id;
  auto first = ask("c1", "Edit", &first_id);
  auto second = ask("c2", "Bash", &second_id, other);
  auto third = ask("c3", "plugin_x", &third_id);
  auto ids = [](const json& listed) {
    std::vector<std::string> out;
    for (const auto& r : listed["requests"]) out.push_back(r["requestId"]);
    return out;
  };
  EXPECT_EQ(ids(ok("permissions.pending")),
            (std::vector<std::string>{first_id, second_id, third_id}));
  EXPECT_EQ(ids(ok("permissions.pending", {{"sessionId", session_}})),
            (std::vector<std::string>{first_id, third_id}));
  EXPECT_EQ(ids(ok("permissions.pending", {{"sessionId", 5}})),
            (std::vector<std::string>{first_id, second_id, third_id}));
  json listed = ok("permissions.pending", {{"sessionId", other}})["requests"][0];
  EXPECT_EQ(listed["toolName"], "Bash");
  EXPECT_EQ(listed["reason"], "Runs a shell command in your workspace");
  EXPECT_EQ(listed["risk"], "high");
  EXPECT_TRUE(listed["createdAt"].is_string());
  // A request whose caller has gone is never listed.
  second = {};
  EXPECT_EQ(ids(ok("permissions.pending")), (std::vector<std::string>{first_id, third_id}));
}

TEST_F(ToolControl, GrantsAreListedInOrderAndCleared) {
  {
    auto st = state_->lock();
    for (const char* tool : {"Edit", "Bash", "Edit"})
      permissions::record_session_grant(st->session_grants, session_, tool);
  }
  EXPECT_EQ(ok("permissions.listSessionGrants", {{"sessionId", session_}}),
            json({{"grants", {"Edit", "Bash", "Edit"}}}));
  EXPECT_EQ(
      ok("permissions.evaluate",
         {{"sessionId", session_}, {"toolName", "Edit"}, {"args", {{"path", "a.txt"}}}}),
      json({{"decision", "allow-session"}, {"risk", "high"}, {"externalPathPermission", false}}));
  EXPECT_EQ(ok("permissions.clearSessionGrants", {{"sessionId", session_}}), json({{"ok", true}}));
  EXPECT_EQ(ok("permissions.listSessionGrants", {{"sessionId", session_}}),
            json({{"grants", json::array()}}));
  EXPECT_EQ(ok("permissions.evaluate", {{"sessionId", session_}, {"toolName", "Edit"}})["decision"],
            nullptr);
}

// Review of one Write: the file before, the change, its tool message in the transcript.
class Rollback : public ToolControl {
 protected:
  void SetUp() override {
    ToolControl::SetUp();
    hashline_ = tools::hashline::store::HashlineContext{session_, state_->lock()->hashline};
    test_files::write(project_dir_ / "notes.txt", "one\ntwo\nthree\n");
  }

  json run(const std::string& tool, const json& args) {
    auto r = tools::run_file_tool(tool, args, project_dir_, std::nullopt, false, hashline_);
    if (!r) return json{{"failed", r.error().code}};
    return *r;
  }
  // Writes through a reviewed change and records the tool message as the desktop does.
  std::string reviewed_write(const std::string& call_id, const std::string& text) {
    const json args = {{"path", "notes.txt"}, {"content", text}};
    auto pending = review::prepare_change(data_.path(), session_, call_id, project_dir_,
                                          std::nullopt, "Write", args);
    EXPECT_TRUE(pending && *pending);
    EXPECT_FALSE(run("Write", args).contains("failed"));
    auto change = review::finalize_change(**pending);
    EXPECT_TRUE(change);
    json message = {
        {"id", call_id},         {"role", "tool"},
        {"content", "wrote"},    {"createdAt", "2026-01-01T00:00:00.000Z"},
        {"toolCallId", call_id}, {"toolResult", {{"details", {{"review", change->to_json()}}}}}};
    ok("session.appendMessage", {{"sessionId", session_}, {"message", message}});
    return change->snapshot_id;
  }
  json review_state(const std::string& call_id) {
    json detail = ok("session.get", {{"id", session_}});
    for (const auto& m : detail["session"]["messages"])
      if (m["id"] == call_id) return m["toolResult"]["details"]["review"]["status"];
    return nullptr;
  }

  std::optional<tools::hashline::store::HashlineContext> hashline_;
};

TEST_F(Rollback, RestoresTheFileForgetsItsTagsAndMarksTheMessage) {
  const std::string key = tools::hashline::store::canonical_key(project_dir_ / "notes.txt");
  auto remembered = [&](const std::string& text) {
    return hashline_->store->latest_matching_text(session_, key, text).has_value();
  };
  run("Read", {{"path", "notes.txt"}});
  const std::string snapshot = reviewed_write("call-w", "changed\n");
  ASSERT_EQ(test_files::read(project_dir_ / "notes.txt"), "changed\n");
  const std::string written_tag = run("Read", {{"path", "notes.txt"}})["tag"];
  ASSERT_TRUE(remembered("one\ntwo\nthree\n"));
  ASSERT_TRUE(remembered("changed\n"));

  json outcome = ok("review.rollback", {{"sessionId", session_}, {"snapshotId", snapshot}});
  EXPECT_EQ(outcome, json({{"status", "rolledBack"},
                           {"snapshotId", snapshot},
                           {"messageId", "call-w"},
                           {"path", "notes.txt"}}));
  EXPECT_EQ(test_files::read(project_dir_ / "notes.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(review_state("call-w"), "rolledBack");
  // Everything the session was shown of the file is forgotten, and the tag it holds is stale.
  EXPECT_FALSE(remembered("one\ntwo\nthree\n"));
  EXPECT_FALSE(remembered("changed\n"));
  json stale =
      run("Edit", {{"path", "notes.txt"}, {"tag", written_tag}, {"ops", "PUT 2.=2:\n+dos"}});
  EXPECT_EQ(stale, json({{"failed", "EDIT_TAG_UNKNOWN"}}));
  EXPECT_EQ(test_files::read(project_dir_ / "notes.txt"), "one\ntwo\nthree\n");
  const std::string fresh = run("Read", {{"path", "notes.txt"}})["tag"];
  EXPECT_FALSE(run("Edit", {{"path", "notes.txt"}, {"tag", fresh}, {"ops", "PUT 2.=2:\n+dos"}})
                   .contains("failed"));

  // Again: already rolled back, still marked.
  EXPECT_EQ(ok("review.rollback", {{"sessionId", session_}, {"snapshotId", snapshot}})["status"],
            "alreadyRolledBack");
  EXPECT_EQ(review_state("call-w"), "rolledBack");
}

TEST_F(Rollback, ConflictChangesNothing) {
  const std::string snapshot = reviewed_write("call-w", "changed\n");
  const json recorded = review_state("call-w");
  test_files::write(project_dir_ / "notes.txt", "edited by hand\n");
  const std::string tag = run("Read", {{"path", "notes.txt"}})["tag"];

  json outcome = ok("review.rollback", {{"sessionId", session_}, {"snapshotId", snapshot}});
  EXPECT_EQ(outcome["status"], "conflict");
  EXPECT_EQ(test_files::read(project_dir_ / "notes.txt"), "edited by hand\n");
  EXPECT_EQ(review_state("call-w"), recorded);
  EXPECT_NE(recorded, "rolledBack");
  const std::string key = tools::hashline::store::canonical_key(project_dir_ / "notes.txt");
  EXPECT_TRUE(hashline_->store->latest_matching_text(session_, key, "edited by hand\n"));
  // Tags stay valid: nothing was forgotten.
  EXPECT_FALSE(run("Edit", {{"path", "notes.txt"}, {"tag", tag}, {"ops", "PUT 1.=1:\n+x"}})
                   .contains("failed"));
}

TEST_F(Rollback, Refusals) {
  const std::string snapshot = reviewed_write("call-w", "changed\n");
  const std::string other = ok("session.create")["session"]["id"];
  EXPECT_EQ(error("review.rollback", {{"sessionId", other}, {"snapshotId", snapshot}}),
            E(1000, "INTERNAL",
              "review snapshot not found: " + snapshot + ": No such file or directory (os error 2)"));
  EXPECT_EQ(error("review.rollback", {{"sessionId", "nope"}, {"snapshotId", snapshot}}),
            E(1007, "SESSION_NOT_FOUND", "session not found"));
  EXPECT_EQ(error("review.rollback", {{"sessionId", session_}, {"snapshotId", "../x"}}),
            E(1000, "INTERNAL", "invalid snapshot id"));
  EXPECT_EQ(test_files::read(project_dir_ / "notes.txt"), "changed\n");
}

}  // namespace

}  // namespace tool_control_methods_test
