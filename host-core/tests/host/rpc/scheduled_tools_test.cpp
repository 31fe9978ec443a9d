// The scheduled-task agent tools called directly, as the tool call pipeline calls them under the
// state lock, on a real application state: sessions in two projects and in the contract modes,
// tasks made through the `scheduled.` methods the desktop uses.
#include "rpc/scheduled_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/method_calls.h"
#include "common/wait.h"
#include "timestamps.h"

namespace scheduled_tools_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ScheduledTools : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open(data_.path()));
    for (const char* name : {"a", "b"}) fs::create_directories(projects_.path() / name);
    project_ = fs::canonical(projects_.path() / "a").string();
    other_ = fs::canonical(projects_.path() / "b").string();
    session_ = session({{"projectPath", project_}});
  }
  void TearDown() override { close(); }

  std::string session(json params) {
    return ok("session.create", std::move(params))["session"]["id"].get<std::string>();
  }
  // A task the desktop made, bound to `workspace`.
  json task(const std::string& workspace, json params) {
    params["workspacePath"] = workspace;
    if (!params.contains("prompt")) params["prompt"] = "p";
    return ok("scheduled.create", std::move(params))["task"];
  }
  json run(const std::string& tool, json args, const std::string& session_id = "") {
    tools::ToolsExecuteParams call;
    call.session_id = session_id.empty() ? session_ : session_id;
    call.tool_call_id = "call-1";
    call.tool_name = tool;
    call.args = std::move(args);
    call.mode = "agent";
    auto st = state_->lock();
    return tools::to_json(rpc::scheduled_tools::execute(*st, call));
  }
  // The failure word and message of a result that must have failed, else null.
  static json failure(const json& result) {
    if (result.value("ok", true)) return json();
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["errorCode"], result["content"]["code"]);
    EXPECT_EQ(result["toolCallId"], "call-1");
    EXPECT_FALSE(result.contains("denied"));
    return json{result["content"]["code"], result["content"]["error"]};
  }

  test_files::TempDir data_;
  test_files::TempDir projects_;
  std::string project_;
  std::string other_;
  std::string session_;
};

TEST_F(ScheduledTools, DefinitionsMatchTheFixtureByteForByte) {
  std::ifstream in(std::string(VELT_TEST_SOURCE_DIR) + "/host/rpc/fixtures/scheduled_tools.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  std::string fixture = text.str();
  while (!fixture.empty() && fixture.back() == '\n') fixture.pop_back();
  EXPECT_EQ(rpc::scheduled_tools::definitions().dump(-1, ' ', false), fixture);
}

TEST_F(ScheduledTools, RecognisesExactlyTheFourNamesInCatalogueOrder) {
  const json defs = rpc::scheduled_tools::definitions();
  std::vector<std::string> names;
  for (const json& d : defs) {
    names.push_back(d["name"]);
    EXPECT_TRUE(rpc::scheduled_tools::recognizes(d["name"].get<std::string>()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ScheduledTaskList", "ScheduledTaskCreate",
                                             "ScheduledTaskUpdate", "ScheduledTaskDelete"}));
  for (const char* other : {"scheduledTaskList", "ScheduledTask", "Bash", "ScheduledTaskList "})
    EXPECT_FALSE(rpc::scheduled_tools::recognizes(other)) << other;
}

TEST_F(ScheduledTools, RefusalsComeInsideTheResult) {
  const json hourly_bare = task(project_, {{"cadence", "hourly"}});
  const json foreign = task(other_, {{"cadence", "manual"}});
  const std::string title81 = " " + std::string(79, 't') + " ";
  struct Case {
    const char* tool;
    json args;
    const char* word;
    std::string message;
  };
  const std::string P = "INVALID_PARAMS";
  const std::vector<Case> cases = {
      {"ScheduledTaskCreate", json::array(), "INVALID_PARAMS", "arguments must be an object"},
      {"ScheduledTaskList", {{"title", ""}}, "INVALID_PARAMS", "unsupported scheduled task field"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", "p"}, {"cadence", "manual"}, {"workspacePath", "/"}},
       "INVALID_PARAMS",
       "unsupported scheduled task field"},
      {"ScheduledTaskDelete",
       {{"id", "x"}, {"title", "t"}},
       "INVALID_PARAMS",
       "unsupported scheduled task field"},
      {"ScheduledTaskDelete", {{"id", 5}}, "INVALID_PARAMS", "id required"},
      {"ScheduledTaskUpdate",
       {{"id", "no-such-task"}},
       "NOT_FOUND",
       "task not found in this project"},
      {"ScheduledTaskUpdate",
       {{"id", foreign["id"]}, {"title", "mine"}},
       "NOT_FOUND",
       "task not found in this project"},
      {"ScheduledTaskDelete",
       {{"id", foreign["id"]}},
       "NOT_FOUND",
       "task not found in this project"},
      {"ScheduledTaskCreate",
       {{"title", title81}, {"prompt", "p"}, {"cadence", "manual"}},
       "INVALID_PARAMS",
       "invalid title or prompt length"},
      {"ScheduledTaskCreate",
       {{"title", "   "}, {"prompt", "p"}, {"cadence", "manual"}},
       "INVALID_PARAMS",
       "invalid title or prompt length"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", std::string(64001, 'p')}, {"cadence", "manual"}},
       "INVALID_PARAMS",
       "invalid title or prompt length"},
      {"ScheduledTaskCreate",
       {{"title", 5}, {"prompt", "p"}, {"cadence", "manual"}},
       "INVALID_PARAMS",
       "title and prompt must be strings"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"cadence", "manual"}},
       "INVALID_PARAMS",
       "title and prompt required"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", "p"}},
       "INVALID_PARAMS",
       "cadence required"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", "p"}, {"cadence", "Daily"}},
       "INVALID_PARAMS",
       "invalid cadence"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", "p"}, {"cadence", "manual"}, {"enabled", "yes"}},
       "INVALID_PARAMS",
       "enabled must be a boolean"},
      {"ScheduledTaskCreate",
       {{"title", "t"}, {"prompt", "p"}, {"cadence", "daily"}},
       "INVALID_PARAMS",
       "a schedule is required for automatic execution"},
      {"ScheduledTaskCreate",
       {{"title", "t"},
        {"prompt", "p"},
        {"cadence", "daily"},
        {"schedule", {{"hour", 24}, {"minute", 0}, {"weekday", 0}}}},
       "INVALID_PARAMS",
       "invalid schedule time or weekday"},
      {"ScheduledTaskCreate",
       {{"title", "t"},
        {"prompt", "p"},
        {"cadence", "interval"},
        {"schedule", {{"hour", 1}, {"minute", 0}, {"weekday", 0}}}},
       "INTERNAL",
       "an interval schedule requires intervalMinutes"},
      {"ScheduledTaskUpdate",
       {{"id", hourly_bare["id"]}, {"cadence", "daily"}},
       "INVALID_PARAMS",
       "a schedule is required for automatic execution"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(run(c.tool, c.args)), (json{c.word, c.message}))
        << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(failure(run("ScheduledTaskNope", json::object())),
            (json{"INVALID_PARAMS", "unknown scheduled tool"}));
  // A failed call changed nothing.
  EXPECT_EQ(ok("scheduled.list")["tasks"].size(), 2u);
}

TEST_F(ScheduledTools, OnlyAgentSessionsMayUseThem) {
  for (const char* mode : {"plan", "goal"}) {
    const std::string contract = session({{"projectPath", project_}, {"mode", mode}});
    EXPECT_EQ(failure(run("ScheduledTaskList", json::object(), contract)),
              (json{"TOOL_DISABLED_IN_PLAN", "scheduled tools require Agent mode"}))
        << mode;
  }
  EXPECT_EQ(failure(run("ScheduledTaskList", json::object(), "no-such-session")),
            (json{"SESSION_NOT_FOUND", "session not found"}));
}

TEST_F(ScheduledTools, CreateBindsTheProjectAndHourlyGetsItsDefaultSchedule) {
  const int64_t before = db::now_ms();
  const json hourly =
      run("ScheduledTaskCreate", {{"title", "h"}, {"prompt", "p"}, {"cadence", "hourly"}});
  ASSERT_EQ(hourly["ok"], true) << hourly.dump();
  EXPECT_FALSE(hourly.contains("isError"));
  EXPECT_FALSE(hourly.contains("errorCode"));
  EXPECT_TRUE(hourly["durationMs"].is_number_unsigned());
  const json& t = hourly["content"]["task"];
  EXPECT_EQ(t["schedule"], (json{{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  EXPECT_EQ(t["workspacePath"], project_);
  const int64_t next = db::ts_to_ms(t["nextRunAt"].get<std::string>());
  EXPECT_GE(next, before + 3'600'000);
  EXPECT_LE(next, db::now_ms() + 3'600'000);

  // The list is newest first by creation time in milliseconds: the second task must not share
  // the first one's millisecond.
  const int64_t hourly_made = db::now_ms();
  ASSERT_EVENTUALLY(db::now_ms() > hourly_made);
  const json manual =
      run("ScheduledTaskCreate",
          {{"title", std::string(80, 'm')}, {"prompt", "p"}, {"cadence", "manual"}});
  ASSERT_EQ(manual["ok"], true) << manual.dump();
  EXPECT_EQ(manual["content"]["task"]["workspacePath"], project_);
  EXPECT_FALSE(manual["content"]["task"].contains("schedule"));

  // The list shows this project's tasks only; a session without a project sees the tasks
  // without a workspace.
  task(other_, {{"cadence", "manual"}});
  ok("scheduled.create", {{"prompt", "unbound"}});
  const json listed = run("ScheduledTaskList", json::object());
  ASSERT_EQ(listed["ok"], true);
  std::vector<std::string> ids;
  for (const json& x : listed["content"]["tasks"]) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{manual["content"]["task"]["id"],
                                           hourly["content"]["task"]["id"]}));
  const json loose = run("ScheduledTaskList", json::object(), session(json::object()));
  ASSERT_EQ(loose["content"]["tasks"].size(), 1u);
  EXPECT_EQ(loose["content"]["tasks"][0]["prompt"], "unbound");
}

TEST_F(ScheduledTools, EnablingAScheduleLessTaskNeedsASchedule) {
  const json hourly = task(project_, {{"cadence", "hourly"}, {"enabled", false}});
  const json daily = task(project_, {{"cadence", "daily"}, {"enabled", false}});
  ASSERT_FALSE(hourly.contains("schedule"));
  ASSERT_FALSE(daily.contains("schedule"));

  const json on = run("ScheduledTaskUpdate", {{"id", hourly["id"]}, {"enabled", true}});
  ASSERT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["content"]["task"]["schedule"], (json{{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  EXPECT_EQ(on["content"]["task"]["enabled"], true);
  EXPECT_TRUE(on["content"]["task"].contains("nextRunAt"));

  EXPECT_EQ(failure(run("ScheduledTaskUpdate", {{"id", daily["id"]}, {"enabled", true}})),
            (json{"INVALID_PARAMS", "a schedule is required for automatic execution"}));
  // A title change alone is no request to run unattended.
  const json renamed = run("ScheduledTaskUpdate", {{"id", daily["id"]}, {"title", "renamed"}});
  ASSERT_EQ(renamed["ok"], true) << renamed.dump();
  EXPECT_EQ(renamed["content"]["task"]["title"], "renamed");
}

TEST_F(ScheduledTools, UpdateWithAScheduleKeepsTheTaskInItsProjectAndDeleteRemovesIt) {
  const json t = task(project_, {{"cadence", "manual"}});
  const json weekly =
      run("ScheduledTaskUpdate", {{"id", t["id"]},
                                  {"cadence", "weekly"},
                                  {"schedule", {{"hour", 9}, {"minute", 30}, {"weekday", 2}}}});
  ASSERT_EQ(weekly["ok"], true) << weekly.dump();
  EXPECT_EQ(weekly["content"]["task"]["cadence"], "weekly");
  EXPECT_EQ(weekly["content"]["task"]["workspacePath"], project_);

  const json gone = run("ScheduledTaskDelete", {{"id", t["id"]}});
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_EQ(gone["content"], (json{{"ok", true}}));
  EXPECT_TRUE(ok("scheduled.list")["tasks"].empty());
}

}  // namespace

}  // namespace scheduled_tools_test
