// The collaboration methods through their one entry point on a real database, with failures
// turned into the error objects the desktop receives.
#include "sessions/collaboration/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "rpc/error_mappers.h"

namespace collab_test {
namespace {

using nlohmann::json;

class Operations : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("src", "Source");
    session("dst", "Target");
    session("third", "Third");
  }
  json call(const std::string& method, const json& params) {
    auto r = session_collaboration::handle(db_, "session.collaboration." + method, params);
    EXPECT_TRUE(r) << method << " " << params.dump() << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }
  // "<code> <errorCode> <message>" of a refused call.
  std::string refused(const std::string& method, const json& params) {
    auto r = session_collaboration::handle(db_, "session.collaboration." + method, params);
    if (r) return "<ok> " + r->dump();
    auto e = rpc::session_collaboration_rpc_err(r.error());
    return std::to_string(e.code) + " " + e.error_code.value_or("-") + " " + e.message;
  }
  json send_params(const std::string& key, const std::string& target = "dst") {
    return json{{"sessionId", target},
                {"sourceSessionId", "src"},
                {"pluginId", "plug"},
                {"idempotencyKey", key},
                {"content", "do " + key}};
  }
  json spawn_params(const std::string& key, const std::string& source = "src") {
    return json{{"sourceSessionId", source},
                {"pluginId", "plug"},
                {"idempotencyKey", key},
                {"content", "work " + key}};
  }
  int64_t count(const std::string& where) {
    return integer("SELECT COUNT(*) FROM session_collaboration_messages WHERE " + where);
  }
  void queue_entry(const std::string& id, const std::string& session, const std::string& message) {
    exec(
        "INSERT INTO turn_queue (id, session_id, principal, input_hash, content, "
        "session_message_id, permission_mode, position, created_at) VALUES ('" +
        id + "','" + session + "','p','h','c','" + message + "','ask',1,1)");
  }
};

TEST_F(Operations, SendStoresAQueuedMessage) {
  auto r = call("send", send_params("k1"));
  const json& m = r["message"];
  EXPECT_EQ(m["kind"], "message");
  EXPECT_EQ(m["status"], "queued");
  EXPECT_EQ(m["sourceTitle"], "Source");
  EXPECT_EQ(m["targetTitle"], "Target");
  EXPECT_EQ(m["content"], "do k1");
  EXPECT_EQ(m["notifyOnCompletion"], true);
  EXPECT_EQ(m["permissionCeiling"], "ask");
  EXPECT_EQ(m["createdAt"], m["updatedAt"]);
  EXPECT_FALSE(m.contains("turnId"));
  EXPECT_EQ(integer("SELECT remaining_hops FROM session_collaboration_messages"), 8);

  struct Case {
    json change;
    std::string kind;
    bool notify;
    std::string content;
  } cases[] = {
      {{{"kind", "task"}}, "task", true, "do k"},
      {{{"kind", 5}}, "message", true, "do k"},
      {{{"notifyOnCompletion", "false"}}, "message", true, "do k"},
      {{{"notifyOnCompletion", false}}, "message", false, "do k"},
      {{{"content", "  padded \n"}}, "message", true, "padded"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json p = send_params("case" + std::to_string(n++));
    p["content"] = "do k";
    p.update(c.change);
    auto stored = call("send", p)["message"];
    EXPECT_EQ(stored["kind"], c.kind) << c.change.dump();
    EXPECT_EQ(stored["notifyOnCompletion"], c.notify) << c.change.dump();
    EXPECT_EQ(stored["content"], c.content) << c.change.dump();
    // Keep the inbox below its bound for the next case.
    exec("UPDATE session_collaboration_messages SET status = 'completed'");
  }
}

TEST_F(Operations, SendRefusals) {
  session("planner", "Plan", 1000, "plan");
  session("goal", "Goal", 1000, "goal");
  turn("t-ended", "src", "completed", 1, 2);
  auto with = [&](json change) {
    json p = send_params("k-refused");
    p.update(change);
    return p;
  };
  struct Case {
    json params;
    std::string expected;
  } cases[] = {
      {with({{"kind", "completion"}}),
       "1002 INVALID_ARGUMENT INVALID_ARGUMENT: invalid message kind"},
      {with({{"kind", "Task"}}), "1002 INVALID_ARGUMENT INVALID_ARGUMENT: invalid message kind"},
      {with({{"kind", " task"}}), "1002 INVALID_ARGUMENT INVALID_ARGUMENT: invalid message kind"},
      {with({{"content", " \t "}}), "1002 INVALID_ARGUMENT INVALID_ARGUMENT: content required"},
      {with({{"content", std::string(65537, 'x')}}),
       "1002 LIMIT_EXCEEDED LIMIT_EXCEEDED: content too long"},
      {with({{"sessionId", 7}}), "1002 INVALID_ARGUMENT INVALID_ARGUMENT: sessionId required"},
      {with({{"pluginId", std::string(257, 'p')}}),
       "1002 LIMIT_EXCEEDED LIMIT_EXCEEDED: pluginId too long"},
      {with({{"sessionId", "src"}}),
       "1002 INVALID_ARGUMENT INVALID_ARGUMENT: cannot send a session message to itself"},
      {with({{"sessionId", "planner"}}),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: session communication requires Agent mode"},
      {with({{"sessionId", "goal"}}),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: session communication requires Agent mode"},
      {with({{"sessionId", "nobody"}}),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: session communication requires Agent mode"},
      {with({{"sourceTurnId", ""}}),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: sending turn is no longer active"},
      {with({{"sourceTurnId", "t-ended"}}),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: sending turn is no longer active"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("send", c.params), c.expected) << c.params.dump();
  EXPECT_EQ(count("1"), 0) << "no refused send wrote anything";
  EXPECT_EQ(refused("nosuch", json::object()),
            "1007 NOT_FOUND NOT_FOUND: unknown session collaboration operation");
}

TEST_F(Operations, TheInboxHoldsEightQueuedMessages) {
  message({.id = "running", .source = "third", .status = "running"});
  for (int i = 0; i < 7; ++i) message({.id = "q" + std::to_string(i), .source = "third"});
  call("send", send_params("eighth"));
  EXPECT_EQ(refused("send", send_params("ninth")),
            "1008 AGENT_BUSY AGENT_BUSY: target session inbox is full");
  // A replay is answered before the inbox is counted, even after the sender left Agent mode.
  exec("UPDATE sessions SET mode = 'plan' WHERE id = 'src'");
  auto replay = call("send", send_params("eighth"));
  EXPECT_EQ(count("target_session_id = 'dst' AND status = 'queued'"), 8);
  EXPECT_EQ(replay["message"]["content"], "do eighth");
}

TEST_F(Operations, ReplaysOfSend) {
  const auto first = call("send", send_params("same"))["message"];
  EXPECT_EQ(call("send", send_params("same"))["message"], first);
  const std::string conflict =
      "1008 IDEMPOTENCY_CONFLICT IDEMPOTENCY_CONFLICT: key was already used for another message";
  for (const json& change : {json{{"sessionId", "third"}}, json{{"content", "other"}},
                             json{{"kind", "task"}}, json{{"notifyOnCompletion", false}}}) {
    json p = send_params("same");
    p.update(change);
    EXPECT_EQ(refused("send", p), conflict) << change.dump();
  }
  EXPECT_EQ(count("1"), 1);
}

TEST_F(Operations, SpawnCreatesAWorkerWithItsTask) {
  exec(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES ('/proj', 'proj', 1, "
      "1)");
  exec(
      "UPDATE sessions SET project_id = 1, thinking_level = 'high', permission_mode = 'auto', "
      "provider_id = 'sender-p' WHERE id = 'src'");
  json p = spawn_params("w1");
  p["content"] = std::string(200, 'c');
  p["providerId"] = "p";
  p["modelId"] = 42;  // not a string: none
  auto r = call("spawn", p);
  const std::string worker = r["sessionId"];
  EXPECT_EQ(r["message"]["targetSessionId"], worker);
  EXPECT_EQ(r["message"]["kind"], "task");
  EXPECT_EQ(r["message"]["permissionCeiling"], "auto");
  EXPECT_EQ(text("SELECT title || '|' || mode || '|' || provider_id || '|' || "
                 "COALESCE(model_id, '-') || '|' || project_id || '|' || thinking_level || '|' || "
                 "permission_mode FROM sessions WHERE id = '" +
                 worker + "'"),
            std::string(80, 'c') + "|agent|p|-|1|high|auto");
  EXPECT_EQ(text("SELECT created_by_session_id || plugin_id FROM session_collaboration_links "
                 "WHERE session_id = '" +
                 worker + "'"),
            "srcplug");

  // A replay returns the first worker; other content or a key used by send conflicts.
  auto replay = call("spawn", p);
  EXPECT_EQ(replay["sessionId"], worker);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 4);
  json other = p;
  other["content"] = "else";
  EXPECT_EQ(refused("spawn", other), "1008 IDEMPOTENCY_CONFLICT IDEMPOTENCY_CONFLICT");
  call("send", send_params("sent"));
  json sent_key = spawn_params("sent");
  sent_key["content"] = "do sent";
  EXPECT_EQ(refused("spawn", sent_key), "1008 IDEMPOTENCY_CONFLICT IDEMPOTENCY_CONFLICT");

  // An empty title string is taken as it is; the worker may message but never spawn.
  json titled = spawn_params("w2");
  titled["title"] = "";
  auto second = call("spawn", titled);
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = '" +
                 second["sessionId"].get<std::string>() + "'"),
            "");
  EXPECT_EQ(refused("spawn", spawn_params("w3", worker)),
            "1003 PERMISSION_DENIED PERMISSION_DENIED: workers may message existing sessions but "
            "cannot create further workers");
  json from_worker = send_params("from-worker", "src");
  from_worker["sourceSessionId"] = worker;
  EXPECT_EQ(call("send", from_worker)["message"]["sourceSessionId"], worker);
}

TEST_F(Operations, WorkerLimits) {
  // Three active workers of src (a running turn, a queued and a running message) and one that
  // has finished everything.
  for (const char* w : {"w1", "w2", "w3", "idle"}) {
    session(w);
    link(w, "src", 1);
  }
  turn("t1", "w1", "running");
  message({.id = "m2", .source = "src", .target = "w2"});
  message({.id = "m3", .source = "src", .target = "w3", .status = "running"});
  message({.id = "m4", .source = "src", .target = "idle", .status = "completed"});
  call("spawn", spawn_params("fourth"));
  EXPECT_EQ(refused("spawn", spawn_params("fifth")),
            "1002 LIMIT_EXCEEDED LIMIT_EXCEEDED: active worker limit reached");
  // Sixteen active workers of the plug-in refuse every sender, even one with none of its own.
  for (int i = 0; i < 12; ++i) {
    const std::string w = "o" + std::to_string(i);
    session(w);
    link(w, "creator" + std::to_string(i), 1);
    turn("t-" + w, w, "running");
  }
  EXPECT_EQ(refused("spawn", spawn_params("other-sender", "third")),
            "1002 LIMIT_EXCEEDED LIMIT_EXCEEDED: active worker limit reached");
}

TEST_F(Operations, RefusedSpawnsLeaveNoWorker) {
  session("planner", "Plan", 1000, "plan");
  // src works on a message with one hop left: anything it sends would have none.
  turn("t-src", "src", "running");
  message({.id = "claimed",
           .source = "third",
           .target = "src",
           .status = "running",
           .turn_id = std::string("t-src"),
           .hops = 1});
  struct Case {
    json params;
    std::string expected;
  } cases[] = {
      {spawn_params("a", "planner"),
       "1003 PERMISSION_DENIED PERMISSION_DENIED: session communication requires Agent mode"},
      {spawn_params("b", "src"),
       "1002 LIMIT_EXCEEDED LIMIT_EXCEEDED: autonomous communication limit reached; await user "
       "input"},
      {spawn_params("c", "nobody"), "1007 NOT_FOUND NOT_FOUND: parent session"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("spawn", c.params), c.expected) << c.params.dump();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 4);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM session_collaboration_links"), 0);
  EXPECT_EQ(count("1"), 1);
}

TEST_F(Operations, FailMarksQueuedMessagesAndRecordsOneCallback) {
  message({.id = "q", .source = "src", .target = "dst", .notify = true});
  message({.id = "r", .source = "src", .target = "dst", .status = "running"});
  EXPECT_EQ(call("fail", {{"messageId", "nosuch"}, {"error", "x"}}), json({{"ok", true}}));
  call("fail", {{"messageId", "r"}, {"error", "x"}});
  EXPECT_EQ(text("SELECT status FROM session_collaboration_messages WHERE id = 'r'"), "running");
  call("fail", {{"messageId", "q"}, {"error", "  broke  "}});
  call("fail", {{"messageId", "q"}, {"error", "again"}});
  EXPECT_EQ(
      text("SELECT status || '/' || error FROM session_collaboration_messages WHERE id = 'q'"),
      "failed/broke");
  EXPECT_EQ(count("kind = 'completion'"), 1);
  EXPECT_EQ(
      count("kind = 'completion' AND target_session_id = 'src' AND reply_to_message_id = 'q'"), 1);
  EXPECT_EQ(refused("fail", {{"messageId", "q"}}),
            "1002 INVALID_ARGUMENT INVALID_ARGUMENT: error required");
  auto pending = call("pending", json::object())["messages"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["replyToMessageId"], "q");
  EXPECT_EQ(call("pending", {{"sessionId", "dst"}})["messages"].size(), 0u);
}

TEST_F(Operations, CancelEndsWhatWaitsForTheSession) {
  turn("t-dst", "dst", "running");
  message({.id = "q1", .source = "src", .target = "dst", .notify = true});
  message({.id = "q2", .source = "third", .target = "dst"});
  message({.id = "run",
           .source = "src",
           .target = "dst",
           .status = "running",
           .turn_id = std::string("t-dst")});
  message({.id = "done", .source = "src", .target = "dst", .status = "completed"});
  message({.id = "mine", .source = "dst", .target = "src"});
  queue_entry("e1", "dst", "q1");
  queue_entry("e2", "dst", "run");

  // A filter on the sender skips the other sender's message.
  auto r = call("cancel", {{"sessionId", "dst"}, {"sourceSessionId", "src"}});
  EXPECT_EQ(r["messageIds"], json({"q1"}));
  EXPECT_EQ(r["runningTurnIds"], json({"t-dst"}));
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["sessionRetained"], true);
  EXPECT_EQ(r["sessionId"], "dst");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM turn_queue"), 1) << "the running message keeps its entry";
  EXPECT_EQ(count("kind = 'completion' AND reply_to_message_id = 'q1'"), 1);

  auto all = call("cancel", {{"sessionId", "dst"}});
  EXPECT_EQ(all["messageIds"], json({"q2"}));
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT id, status FROM "
                 "session_collaboration_messages WHERE kind <> 'completion' ORDER BY id)"),
            "done=completed mine=queued q1=cancelled q2=cancelled run=running");
  auto none = call("cancel", {{"sessionId", "dst"}, {"messageId", "done"}});
  EXPECT_EQ(none["messageIds"], json::array());
  EXPECT_EQ(none["runningTurnIds"], json::array());

  message({.id = "q3", .source = "third", .target = "dst"});
  struct Case {
    json params;
    std::string expected;
  } cases[] = {
      {{{"sessionId", "dst"}, {"messageId", "q3"}, {"pluginId", "other-plug"}},
       "1003 PERMISSION_DENIED PERMISSION_DENIED: cannot cancel another sender's message"},
      {{{"sessionId", "dst"}, {"messageId", "run"}, {"sourceSessionId", "third"}},
       "1003 PERMISSION_DENIED PERMISSION_DENIED: cannot cancel another sender's message"},
      {{{"sessionId", "dst"}, {"messageId", "nosuch"}},
       "1007 NOT_FOUND NOT_FOUND: session message"},
      {{{"sessionId", "dst"}, {"messageId", "mine"}},
       "1003 PERMISSION_DENIED PERMISSION_DENIED: message belongs to another session"},
      {{{"sessionId", "ghost"}}, "1007 NOT_FOUND NOT_FOUND: session ghost"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("cancel", c.params), c.expected) << c.params.dump();
  EXPECT_EQ(text("SELECT status FROM session_collaboration_messages WHERE id = 'q3'"), "queued");
}

TEST_F(Operations, ReadsAndProjections) {
  message({.id = "m1", .source = "src", .target = "dst"});
  EXPECT_EQ(call("message", {{"messageId", "m1"}})["message"]["id"], "m1");
  EXPECT_TRUE(call("message", {{"messageId", "nosuch"}})["message"].is_null());
  EXPECT_EQ(call("status", {{"sessionId", "dst"}})["sessionId"], "dst");
  EXPECT_EQ(refused("status", {{"sessionId", "ghost"}}), "1007 NOT_FOUND NOT_FOUND: session ghost");
  EXPECT_TRUE(call("list", json::object()).contains("sessions"));
  EXPECT_TRUE(call("result", {{"sessionId", "dst"}, {"messageId", "m1"}}).contains("ready"));
  EXPECT_TRUE(call("settle", {{"turnId", "nosuch"}})["callback"].is_null());
}

}  // namespace
}  // namespace collab_test
