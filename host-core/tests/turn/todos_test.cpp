#include "turn/todos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "rpc/todos.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace todos_test {

namespace {

using nlohmann::json;
using todos::TodoItem;

std::string normalize_error(const json& args) {
  auto r = todos::normalize_input(args);
  return r ? "ok" : r.error().message;
}

TEST(TodoInput, Refusals) {
  json fifty = json::array(), fifty_one = json::array();
  for (int i = 0; i < 51; ++i) {
    json item = {{"content", "t"}, {"status", "pending"}};
    if (i < 50) fifty.push_back(item);
    fifty_one.push_back(item);
  }
  const std::string statuses = "pending, in_progress, completed, cancelled";
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "TodoWrite arguments must be an object"},
      {{{"todos", json::array()}, {"turnId", 1}, {"sessionId", "s"}},
       "TodoWrite does not accept the `sessionId` argument; the owner session and turn come from "
       "the transport"},
      {json::object(), "TodoWrite requires a todos array"},
      {{{"todos", "x"}}, "TodoWrite.todos must be an array"},
      {{{"todos", fifty_one}}, "TodoWrite accepts at most 50 items, got 51"},
      {{{"todos", fifty}}, "ok"},
      {{{"todos", json::array()}}, "ok"},
      {{{"todos", {1}}}, "todos[0] must be an object"},
      {{{"todos", {{{"status", "pending"}}}}}, "todos[0].content must be a string"},
      {{{"todos", {{{"content", " \u3000\n"}, {"status", "pending"}}}}},
       "todos[0].content must not be empty"},
      {{{"todos", {{{"content", "ok"}, {"status", "pending"}},
                   {{"content", std::string("a\0b", 3)}, {"status", "pending"}}}}},
       "todos[1].content must not contain NUL characters"},
      {{{"todos", {{{"content", "a"}}}}}, "todos[0].status must be a string"},
      {{{"todos", {{{"content", "a"}, {"status", "done"}}}}},
       "todos[0].status must be one of " + statuses},
      {{{"todos", {{{"content", "a"}, {"status", "pending"}, {"priority", nullptr}}}}},
       "todos[0].priority must be one of high, medium, low"},
      {{{"todos", {{{"content", "a"}, {"status", "pending"}, {"priority", "urgent"}}}}},
       "todos[0].priority must be one of high, medium, low"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(normalize_error(args), expected) << args;
}

TEST(TodoInput, TrimsTruncatesAndKeepsOneInProgress) {
  const std::string long_content = std::string(499, 'x') + "éz";  // 501 characters
  json args = {{"todos",
                {{{"content", "  first \t"}, {"status", "in_progress"}, {"extra", 1}},
                 {{"content", long_content}, {"status", "in_progress"}, {"priority", "high"}},
                 {{"content", "third"}, {"status", "in_progress"}, {"priority", "low"}}}}};
  auto r = todos::normalize_input(args);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->items, (std::vector<TodoItem>{{"first", "in_progress", "medium"},
                                             {std::string(499, 'x') + "é", "pending", "high"},
                                             {"third", "pending", "low"}}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "1 item(s) were truncated to 500 characters",
                             "only the first in_progress item is kept; later ones became pending"}));
}

class Todos : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = state::AppState::open(root_.path());
    ASSERT_TRUE(st) << st.error().message;
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    exec("INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s', 'agent', 1, 1), "
         "('plan', 'plan', 1, 1), ('goal', 'goal', 1, 1), ('chat', 'chat', 1, 1), "
         "('odd', 'whatever', 1, 1), ('gone', 'agent', 1, 1)");
    exec("UPDATE sessions SET deleted_at = 5 WHERE id = 'gone'");
    exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 1), "
         "('done', 's', 'completed', 1), ('tp', 'plan', 'running', 1), "
         "('tg', 'gone', 'running', 1), ('to', 'odd', 'running', 1)");
  }
  void TearDown() override { state_.reset(); }

  void exec(const std::string& sql) {
    auto st = state_->lock();
    auto r = st->db.conn.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message;
  }

  tools::ToolsExecuteParams call(const std::string& session, std::optional<std::string> turn,
                                 json args) {
    tools::ToolsExecuteParams p;
    p.session_id = session;
    p.turn_id = std::move(turn);
    p.tool_call_id = "tc";
    p.tool_name = "TodoWrite";
    p.args = std::move(args);
    p.mode = "agent";
    return p;
  }

  // The tool result as JSON, or the JSON-RPC error.
  json write(const tools::ToolsExecuteParams& p) {
    auto r = rpc::todos::execute_write(state_, queue_.first, p, std::chrono::steady_clock::now());
    if (!r) return {{"rpcError", r.error().to_json()}};
    json j = tools::to_json(*r);
    j.erase("durationMs");
    return j;
  }

  json get(const std::string& session) {
    auto st = state_->lock();
    auto r = rpc::todos::get_from(*st, session);
    if (!r) return {{"rpcError", r.error().to_json()}};
    return *r;
  }

  std::vector<json> notifications() {
    std::vector<json> out;
    while (auto line = queue_.second.try_recv()) out.push_back(json::parse(*line));
    return out;
  }

  test_files::TempDir root_{"velt-todos"};
  std::shared_ptr<state::SharedState> state_;
  std::pair<runtime::QueueSender<std::string>, runtime::QueueReceiver<std::string>> queue_ =
      runtime::make_queue<std::string>();
};

const json kThree = {{"todos",
                      {{{"content", "Plan"}, {"status", "completed"}},
                       {{"content", "Write tests"}, {"status", "in_progress"}},
                       {{"content", "Ship"}, {"status", "pending"}, {"priority", "high"}}}}};

TEST_F(Todos, ReplaceAnnounceAndRead) {
  EXPECT_EQ(get("s"), json::parse(R"({"revision":0,"sessionId":"s","todos":[],"updatedAt":0})"));

  json r = write(call("s", "t", kThree));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["toolCallId"], "tc");
  EXPECT_EQ(r["content"]["text"], "Checklist updated: 1/3 completed; current: Write tests");
  EXPECT_EQ(r["content"]["revision"], 1);
  EXPECT_EQ(r["content"]["summary"],
            json::parse(R"({"cancelled":0,"completed":1,"inProgress":1,"total":3})"));
  EXPECT_EQ(r["content"]["warnings"], json::array());
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_FALSE(r.contains("errorCode"));

  json got = get("s");
  EXPECT_EQ(got["revision"], 1);
  EXPECT_GT(got["updatedAt"].get<int64_t>(), 0);
  EXPECT_EQ(got["todos"][2], json::parse(R"({"content":"Ship","priority":"high","status":"pending"})"));
  auto sent = notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "todos.changed");
  EXPECT_EQ(sent[0]["params"], got);

  // An empty list clears it and still raises the revision.
  json cleared = write(call("s", "t", {{"todos", json::array()}}));
  EXPECT_EQ(cleared["content"]["text"], "Checklist updated: 0/0 completed");
  EXPECT_EQ(get("s")["revision"], 2);
  EXPECT_EQ(get("s")["todos"], json::array());
}

TEST_F(Todos, RefusalsChangeNothing) {
  ASSERT_EQ(write(call("s", "t", kThree))["ok"], true);
  notifications();
  const json before = get("s");
  struct Case {
    tools::ToolsExecuteParams p;
    std::string code, message;
    bool denied;
  };
  auto delegated = call("s", "t", kThree);
  delegated.permission_scope = "sub";
  const std::vector<Case> cases = {
      {delegated, "TOOL_DENIED", "TodoWrite is not available to delegated subagent calls", true},
      {call("s", "t", {{"todos", 1}}), "INVALID_ARGUMENT", "TodoWrite.todos must be an array",
       false},
      {call("nope", "t", kThree), "NOT_FOUND", "session not found", false},
      {call("gone", "tg", kThree), "NOT_FOUND", "session not found", false},
      {call("plan", "tp", kThree), "TOOL_DISABLED_IN_PLAN", "TodoWrite requires Agent mode", true},
      {call("goal", "x", kThree), "TOOL_DISABLED_IN_PLAN", "TodoWrite requires Agent mode", true},
      {call("chat", "x", kThree), "TOOL_DISABLED_IN_PLAN", "TodoWrite requires Agent mode", true},
      {call("s", std::nullopt, kThree), "TOOL_TURN_CANCELLED",
       "TodoWrite requires the running turn of the calling session", false},
      {call("s", "done", kThree), "TOOL_TURN_CANCELLED",
       "the calling turn is no longer running for this session", false},
      {call("s", "tp", kThree), "TOOL_TURN_CANCELLED",
       "the calling turn is no longer running for this session", false},
  };
  for (const Case& k : cases) {
    json r = write(k.p);
    EXPECT_EQ(r["ok"], false) << k.message;
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["errorCode"], k.code);
    EXPECT_EQ(r["content"], (json{{"code", k.code}, {"error", k.message}}));
    EXPECT_EQ(r.contains("denied"), k.denied) << k.message;
    if (k.denied) {
      EXPECT_EQ(r["denied"], true);
    }
  }
  EXPECT_EQ(get("s"), before);
  EXPECT_TRUE(notifications().empty());

  // A mode that normalises to agent is writable.
  EXPECT_EQ(write(call("odd", "to", kThree))["ok"], true);
}

TEST_F(Todos, SummaryText) {
  json args = {{"todos",
                {{{"content", "a"}, {"status", "cancelled"}},
                 {{"content", "b"}, {"status", "completed"}},
                 {{"content", "c"}, {"status", "pending"}}}}};
  EXPECT_EQ(write(call("s", "t", args))["content"]["text"],
            "Checklist updated: 1/2 completed, 1 cancelled");

  const std::string long_line = "first line\n  second\tline " + std::string(100, 'y');
  json multi = {{"todos",
                 {{{"content", long_line}, {"status", "in_progress"}},
                  {{"content", "x"}, {"status", "in_progress"}}}}};
  const std::string shown = std::string("first line second line " + std::string(100, 'y'))
                                .substr(0, 79) + "\u2026";
  EXPECT_EQ(write(call("s", "t", multi))["content"]["text"],
            "Checklist updated: 0/2 completed; current: " + shown +
                " [only the first in_progress item is kept; later ones became pending]");
}

TEST_F(Todos, GetErrors) {
  auto code = [&](const std::string& id) { return get(id)["rpcError"]; };
  EXPECT_EQ(code(" \t"), json::parse(R"({"code":1002,"data":{"errorCode":"INVALID_ARGUMENT"},"message":"sessionId required"})"));
  EXPECT_EQ(code("native-tarn:x")["message"], "native Tarn sessions keep no Desktop checklist");
  EXPECT_EQ(code("gone")["code"], 1007);
  EXPECT_EQ(code("gone")["message"], "session not found");
  EXPECT_EQ(code("nope")["data"]["errorCode"], "NOT_FOUND");
}

TEST_F(Todos, ShuttingDownAndDatabaseFailuresAreRpcErrors) {
  exec("DROP TABLE session_todo");
  json failed = write(call("s", "t", kThree));
  EXPECT_EQ(failed["rpcError"]["code"], 1000);
  EXPECT_EQ(failed["rpcError"]["data"]["errorCode"], "INTERNAL");
  {
    auto st = state_->lock();
    st->shutdown();
  }
  json down = write(call("s", "t", kThree));
  EXPECT_EQ(down["rpcError"]["code"], 1001);
  EXPECT_EQ(down["rpcError"]["message"], "host is shutting down");
}

TEST_F(Todos, SchemaHoldsOneInProgressRowPerSession) {
  auto st = state_->lock();
  auto& conn = st->db.conn;
  ASSERT_TRUE(conn.execute(
      "INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES "
      "('s', 0, 'a', 'in_progress', 1)"));
  EXPECT_FALSE(conn.execute(
      "INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES "
      "('s', 1, 'b', 'in_progress', 1)"));
  EXPECT_TRUE(conn.execute(
      "INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES "
      "('odd', 0, 'b', 'in_progress', 1)"));
  // A failed replacement (here: a row the schema refuses) rolls back as a whole.
  auto r = todos::replace_for_turn(conn, "s", std::string("t"),
                                   {{"ok", "pending", "medium"}, {"", "pending", "medium"}});
  EXPECT_FALSE(r);
  auto snap = todos::get(conn, "s");
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->revision, 0);
  EXPECT_EQ((*snap)->todos, (std::vector<TodoItem>{{"a", "in_progress", "medium"}}));
}

}  // namespace

}  // namespace todos_test
