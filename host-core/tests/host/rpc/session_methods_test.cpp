// The session, turn, usage and queue methods and the collaboration prefix through
// rpc::handle_request on a real application state (database, transcripts and side folders in a
// temporary data root).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/method_calls.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace session_methods_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json msg(const std::string& id, const std::string& role, const std::string& content,
         const std::string& at = "2026-01-01T00:00:00.000Z") {
  return json{{"id", id}, {"role", role}, {"content", content}, {"createdAt", at}};
}

class SessionMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path())); }
  void TearDown() override { close(); }

  std::string create(json params = json::object()) {
    return ok("session.create", std::move(params))["session"]["id"].get<std::string>();
  }

  test_files::TempDir root_{"velt-session-methods"};
};

json E(int code, const char* word, const std::string& message) {
  return json{{"code", code}, {"errorCode", word}, {"message", message}};
}

// Refusals decided by the parameters alone, before any operation runs.
TEST_F(SessionMethods, ParameterErrors) {
  const json m = msg("m1", "user", "hi");
  const std::string levels =
      "thinkingLevel must be one of off, minimal, low, medium, high, "
      "xhigh, max, omit";
  const std::string window =
      "session read window must use non-negative messageBefore and positive messageLimit";
  struct Case {
    const char* method;
    json params;
    json want;
  } cases[] = {
      // clang-format off
      {"session.create", {{"thinkingLevel", 3}}, E(1002, "INVALID_PARAMS", "thinkingLevel must be a string")},
      {"session.create", {{"thinkingLevel", "High"}, {"inheritPermissionFromSessionId", 1}}, E(1002, "INVALID_PARAMS", levels)},
      {"session.create", {{"inheritPermissionFromSessionId", 1}}, E(1002, "INVALID_PARAMS", "inheritPermissionFromSessionId must be a string")},
      {"session.create", {{"inheritPermissionFromSessionId", " \t"}}, E(1002, "INVALID_PARAMS", "inheritPermissionFromSessionId must not be empty")},
      {"session.create", {{"inheritPermissionFromSessionId", " x "}}, E(1007, "NOT_FOUND", "parent session not found")},
      {"session.get", json::object(), E(1002, "INVALID_PARAMS", "id required")},
      {"session.get", {{"id", "x"}, {"messageBefore", -1}}, E(1002, "INVALID_PARAMS", window)},
      {"session.get", {{"id", "x"}, {"messageLimit", 0}}, E(1002, "INVALID_PARAMS", window)},
      {"session.get", {{"id", "x"}, {"messageAround", "m"}}, E(1002, "INVALID_PARAMS", window)},
      {"session.get", {{"id", "x"}, {"messageAround", "m"}, {"messageLimit", 5}, {"messageBefore", 3}}, E(1002, "INVALID_PARAMS", window)},
      {"session.get", {{"id", "x"}, {"contentLimit", 0}}, E(1002, "INVALID_PARAMS", "session contentLimit must be positive")},
      {"session.rename", {{"id", "x"}}, E(1002, "INVALID_PARAMS", "title required")},
      {"session.rename", {{"id", "x"}, {"title", "  "}}, E(1002, "INVALID_PARAMS", "session title must not be empty")},
      {"session.rename", {{"id", "x"}, {"title", std::string(81, 'a')}}, E(1002, "INVALID_PARAMS", "session title must be at most 80 characters")},
      {"session.delete", {{"id", 5}}, E(1002, "INVALID_PARAMS", "id required")},
      {"session.configure", {{"id", "x"}}, E(1002, "INVALID_PARAMS", "mode required")},
      {"session.configure", {{"id", "x"}, {"mode", "agent"}, {"thinkingLevel", false}}, E(1002, "INVALID_PARAMS", "thinkingLevel must be a string")},
      {"session.fork", {{"sessionId", nullptr}}, E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.moveProject", {{"sessionId", "  "}, {"projectPath", nullptr}}, E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.moveProject", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "projectPath required")},
      {"session.moveProject", {{"sessionId", "x"}, {"projectPath", " "}}, E(1002, "INVALID_PARAMS", "projectPath required")},
      {"session.moveProject", {{"sessionId", "x"}, {"projectPath", 7}}, E(1002, "INVALID_PARAMS", "projectPath required")},
      {"session.appendMessage", {{"message", m}}, E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.appendMessage", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "message required")},
      {"session.appendMessage", {{"sessionId", "x"}, {"message", nullptr}}, E(1002, "INVALID_PARAMS", "invalid type: null, expected struct UiMessage")},
      {"session.appendMessage", {{"sessionId", "x"}, {"message", {{"id", "m"}, {"role", "user"}, {"content", "c"}}}}, E(1002, "INVALID_PARAMS", "missing field `createdAt`")},
      {"session.appendCompaction", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "compaction required")},
      {"session.appendCompaction", {{"sessionId", "x"}, {"compaction", {{"id", "c"}}}}, E(1002, "INVALID_PARAMS", "missing field `summary`")},
      {"session.replaceMessages", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "messages required")},
      {"session.replaceMessages", {{"sessionId", "x"}, {"messages", m}}, E(1002, "INVALID_PARAMS", "invalid type: map, expected a sequence")},
      {"session.truncateFrom", json::array(), E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.saveRevision", {{"sessionId", "x"}, {"messages", json::array()}}, E(1002, "INVALID_PARAMS", "rootUserId required")},
      {"session.saveRevision", {{"sessionId", "x"}, {"rootUserId", "r"}}, E(1002, "INVALID_PARAMS", "messages required")},
      {"session.saveActiveRevision", json::object(), E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.listRevisions", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "rootUserId required")},
      {"session.activateRevision", {{"sessionId", "x"}, {"rootUserId", "r"}}, E(1002, "INVALID_PARAMS", "revisionIndex required")},
      {"session.activateRevision", {{"sessionId", "x"}, {"rootUserId", "r"}, {"revisionIndex", "1"}}, E(1002, "INVALID_PARAMS", "revisionIndex required")},
      {"session.activateRevision", {{"sessionId", "x"}, {"rootUserId", "r"}, {"revisionIndex", 1}, {"prefix", nullptr}}, E(1002, "INVALID_PARAMS", "invalid type: null, expected a sequence")},
      {"session.import", {{"messages", json::array()}}, E(1002, "INVALID_PARAMS", "session required")},
      {"session.import", {{"session", {{"id", "x"}}}, {"messages", json::array()}}, E(1002, "INVALID_PARAMS", "missing field `title`")},
      {"session.getScratchPath", json::object(), E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.getScratchPath", {{"sessionId", "../x"}}, E(1002, "INVALID_PARAMS", "invalid session id")},
      {"session.getScratchPath", {{"sessionId", "a.b"}}, E(1002, "INVALID_PARAMS", "invalid session id")},
      {"session.saveInflightMessage", {{"sessionId", "x"}}, E(1002, "INVALID_PARAMS", "message required")},
      {"session.beginTurn", {{"providerId", "p"}}, E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.endTurn", {{"status", "completed"}}, E(1002, "INVALID_PARAMS", "turnId required")},
      {"session.recordUsage", {{"turnId", "t"}, {"usage", 1}}, E(1002, "INVALID_PARAMS", "sessionId required")},
      {"session.recordUsage", {{"sessionId", "s"}, {"usage", 1}}, E(1002, "INVALID_PARAMS", "turnId required")},
      {"session.recordUsage", {{"sessionId", "s"}, {"turnId", "t"}}, E(1002, "INVALID_PARAMS", "usage required")},
      {"session.queuePush", json(), E(1002, "INVALID_PARAMS", "missing field `sessionId`")},
      {"session.queuePush", {{"sessionId", "s"}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}}, E(1002, "INVALID_PARAMS", "missing field `permissionMode`")},
      {"session.queueRemove", json::object(), E(1002, "INVALID_PARAMS", "id required")},
      {"session.queueReorder", {{"direction", "up"}}, E(1002, "INVALID_PARAMS", "id required")},
      {"session.queueReorder", {{"id", "q"}}, E(1002, "INVALID_PARAMS", "direction required")},
      {"session.queueReorder", {{"id", "q"}, {"direction", "Up"}}, E(1002, "INVALID_PARAMS", "unknown direction: Up")},
      {"session.queuePrioritize", {{"id", 1}}, E(1002, "INVALID_PARAMS", "id required")},
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.method, c.params), c.want) << c.method << " " << c.params;
}

// Refusals of the operations, mapped by each method's rule.
TEST_F(SessionMethods, OperationErrors) {
  const std::string s = create();
  const std::string turn = ok("session.beginTurn", {{"sessionId", s}})["turnId"];
  struct Case {
    const char* method;
    json params;
    json want;
  } cases[] = {
      // clang-format off
      {"session.configure", {{"id", "ghost"}, {"mode", "agent"}}, E(1007, "NOT_FOUND", "session not found")},
      {"session.configure", {{"id", s}, {"mode", "chatty"}}, E(1002, "INVALID_PARAMS", "mode must be plan or agent")},
      {"session.configure", {{"id", s}, {"mode", "agent"}, {"permissionMode", "yolo"}}, E(1002, "INVALID_PARAMS", "permissionMode must be one of inherit, ask, accept-edits, auto")},
      // The plan gate holds changes while a turn runs; its refusal goes through the plan mapper.
      {"session.configure", {{"id", s}, {"mode", "plan"}}, E(1015, "PLAN_CONFIGURATION_BLOCKED", "PLAN_CONFIGURATION_BLOCKED")},
      {"session.fork", {{"sessionId", "ghost"}}, E(1007, "NOT_FOUND", "session not found")},
      {"session.fork", {{"sessionId", s}}, E(1008, "CONFLICT", "session is running")},
      {"session.moveProject", {{"sessionId", "ghost"}, {"projectPath", nullptr}}, E(1007, "NOT_FOUND", "session not found")},
      {"session.moveProject", {{"sessionId", " " + s + " "}, {"projectPath", "/tmp"}}, E(1008, "CONFLICT", "session is running")},
      {"session.truncateFrom", {{"sessionId", "ghost"}, {"truncateBefore", 0}}, E(1007, "NOT_FOUND", "NOT_FOUND: session not found")},
      {"session.truncateFrom", {{"sessionId", s}, {"fromMessageId", "  "}}, E(1002, "INVALID_PARAMS", "INVALID_PARAMS: fromMessageId or truncateBefore required")},
      {"session.truncateFrom", {{"sessionId", s}, {"truncateBefore", -1}}, E(1002, "INVALID_PARAMS", "INVALID_PARAMS: truncateBefore must be non-negative")},
      {"session.saveInflightMessage", {{"sessionId", s}, {"message", msg("r", "user", "x")}}, E(1000, "INTERNAL", "in-flight checkpoint must be an assistant message")},
      {"session.activateRevision", {{"sessionId", s}, {"rootUserId", "r"}, {"revisionIndex", 4}}, E(1000, "INTERNAL", "revision not found")},
      {"session.beginTurn", {{"sessionId", s}}, E(1008, "AGENT_BUSY", "AGENT_BUSY")},
      {"session.beginTurn", {{"sessionId", "ghost"}}, E(1000, "INTERNAL", "session not found: ghost")},
      // An empty message id still takes the collaboration way and fails to claim.
      {"session.beginTurn", {{"sessionId", s}, {"sessionMessageId", ""}}, E(1007, "NOT_FOUND", "NOT_FOUND: session message")},
      {"session.recordUsage", {{"sessionId", s}, {"turnId", turn}, {"usage", nullptr}}, E(1002, "INVALID_PARAMS", "usage requires a physical operation identity")},
      {"session.queuePush", {{"sessionId", "ghost"}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "ask"}}, E(1007, "SESSION_NOT_FOUND", "session not found: ghost")},
      {"session.queuePush", {{"sessionId", s}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "ask"}, {"voiceOrigin", {{"callId", "c"}, {"operationId", "o"}}}}, E(1000, "INTERNAL", "INVALID_ARGUMENT: invalid voice-origin queue metadata")},
      {"session.queuePrioritize", {{"id", "nope"}}, E(1007, "NOT_FOUND", "queue entry not found")},
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.method, c.params), c.want) << c.method << " " << c.params;
}

TEST_F(SessionMethods, CreateGetListAndDelete) {
  const std::string parent = create({{"title", "Parent"}});
  ok("session.configure", {{"id", parent}, {"mode", "agent"}, {"permissionMode", "auto"}});
  json child = ok("session.create", {{"inheritPermissionFromSessionId", parent},
                                     {"thinkingLevel", nullptr},
                                     {"title", 5}})["session"];
  EXPECT_EQ(child["permissionMode"], "auto");
  EXPECT_EQ(child["thinkingLevel"], "off");
  EXPECT_EQ(child["title"], "New task");
  const std::string id = child["id"];

  for (int i = 0; i < 5; ++i)
    ok("session.appendMessage",
       {{"sessionId", id},
        {"message",
         msg("m" + std::to_string(i), i % 2 ? "assistant" : "user", std::string(40, 'a' + i))}});
  json got = ok("session.get", {{"id", id},
                                {"messageLimit", 2},
                                {"contentLimit", 10000000},
                                {"messageBefore", 4}})["session"];
  ASSERT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["messages"][0]["id"], "m2");
  EXPECT_EQ(got["hasMoreBefore"], true);
  got = ok(
      "session.get",
      {{"id", id}, {"messageAround", "m1"}, {"messageLimit", 20}, {"contentLimit", -5}})["session"];
  EXPECT_EQ(got["messages"].size(), 5u);
  EXPECT_EQ(ok("session.get", {{"id", "ghost"}}), json({{"session", nullptr}}));
  EXPECT_EQ(ok("session.list", json::object())["sessions"].size(), 2u);

  // Side data of the session: scratch and review folders and hashline state.
  const fs::path scratch =
      ok("session.getScratchPath", {{"sessionId", id}})["path"].get<std::string>();
  EXPECT_EQ(scratch, root_.path() / "scratch" / id);
  fs::create_directories(scratch / "tool-output");
  const fs::path review = root_.path() / "review-changes" / id;
  fs::create_directories(review / "snap");
  auto hashline = state_->lock()->hashline;
  hashline->record(id, "a.txt", "x\n", "TAG", std::nullopt);
  hashline->record("other", "a.txt", "x\n", "TAG", std::nullopt);
  // An id without a session row removes nothing.
  const fs::path stranger = root_.path() / "scratch" / "stranger";
  fs::create_directories(stranger);
  EXPECT_EQ(ok("session.delete", {{"id", "stranger"}}), json({{"ok", false}}));
  EXPECT_TRUE(fs::exists(stranger));

  EXPECT_EQ(ok("session.delete", {{"id", id}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(review));
  EXPECT_FALSE(hashline->lookup_tag(id, "a.txt", "TAG"));
  EXPECT_TRUE(hashline->lookup_tag("other", "a.txt", "TAG"));
  EXPECT_FALSE(fs::exists(root_.path() / "sessions" / (id + ".jsonl")));
  EXPECT_EQ(ok("session.get", {{"id", id}}), json({{"session", nullptr}}));
}

TEST_F(SessionMethods, RenameMoveForkImportAndRevisions) {
  const std::string id = create();
  EXPECT_EQ(ok("session.rename", {{"id", id}, {"title", "  Renamed  "}}), json({{"ok", true}}));
  EXPECT_EQ(ok("session.rename", {{"id", "ghost"}, {"title", "x"}}), json({{"ok", false}}));
  const std::string project = (root_.path() / "proj").string();
  fs::create_directories(project);
  json moved = ok("session.moveProject",
                  {{"sessionId", " " + id + "\n"}, {"projectPath", " " + project + " "}});
  EXPECT_EQ(moved["session"]["projectPath"], project);
  EXPECT_EQ(moved["session"]["title"], "Renamed");
  moved = ok("session.moveProject", {{"sessionId", id}, {"projectPath", nullptr}});
  EXPECT_EQ(moved["session"]["projectPath"], nullptr);

  ok("session.replaceMessages",
     {{"sessionId", id},
      {"messages", {msg("u1", "user", "q"), msg("a1", "assistant", "first answer")}}});
  json rev = ok("session.saveRevision",
                {{"sessionId", id},
                 {"rootUserId", "u1"},
                 {"messages", {msg("u1", "user", "q"), msg("a0", "assistant", "old")}}});
  EXPECT_EQ(rev["revision"]["revisionIndex"], 1);
  EXPECT_EQ(rev["revision"]["isActive"], false);
  // An integer index rewrites that revision (makeActive plays no part); a string of digits
  // stores a new one.
  rev = ok(
      "session.saveRevision",
      {{"sessionId", id},
       {"rootUserId", "u1"},
       {"revisionIndex", 1},
       {"makeActive", true},
       {"messages",
        {msg("u1", "user", "q"), msg("a0", "assistant", "old"), msg("a0b", "assistant", "more")}}});
  EXPECT_EQ(rev["revision"]["revisionIndex"], 1);
  EXPECT_EQ(rev["revision"]["messageCount"], 3);
  EXPECT_EQ(rev["revision"]["isActive"], false);
  rev = ok("session.saveRevision",
           {{"sessionId", id},
            {"rootUserId", "u1"},
            {"revisionIndex", "1"},
            {"messages", {msg("u1", "user", "q"), msg("a2", "assistant", "x")}}});
  EXPECT_EQ(rev["revision"]["revisionIndex"], 2);
  EXPECT_EQ(
      ok("session.listRevisions", {{"sessionId", id}, {"rootUserId", "u1"}})["revisions"].size(),
      2u);
  json live = ok("session.activateRevision",
                 {{"sessionId", id}, {"rootUserId", "u1"}, {"revisionIndex", 1}})["messages"];
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1]["id"], "a0");
  EXPECT_EQ(ok("session.saveActiveRevision", {{"sessionId", "ghost"}}), json({{"saved", nullptr}}));

  json forked = ok("session.fork", {{"sessionId", id}, {"title", "Fork"}})["session"];
  EXPECT_NE(forked["id"], id);
  EXPECT_EQ(forked["title"], "Fork");
  EXPECT_EQ(forked["messages"].size(), 3u);

  json truncated = ok("session.truncateFrom", {{"sessionId", id}, {"fromMessageId", " a0b "}});
  EXPECT_EQ(truncated["keptCount"], 2);
  EXPECT_EQ(truncated["abortedTurnId"], nullptr);

  json summary = {{"id", "import-codex-1"},
                  {"title", "Imported"},
                  {"messageCount", 0},
                  {"projectPath", nullptr},
                  {"modelId", nullptr},
                  {"providerId", nullptr},
                  {"mode", "agent"},
                  {"thinkingLevel", "off"},
                  {"permissionMode", "inherit"},
                  {"updatedAt", "2026-01-02T00:00:00.000Z"},
                  {"createdAt", "2026-01-01T00:00:00.000Z"}};
  json params = {{"session", summary}, {"messages", {msg("i1", "user", "hello")}}};
  EXPECT_EQ(ok("session.import", params),
            json({{"ok", true}, {"imported", true}, {"skipped", false}}));
  EXPECT_EQ(ok("session.import", params),
            json({{"ok", true}, {"imported", false}, {"skipped", true}}));
}

TEST_F(SessionMethods, TurnsUsageAndNotifications) {
  const std::string s = create({{"title", "Work"}});
  std::string turn =
      ok("session.beginTurn", {{"sessionId", s}, {"providerId", "p"}, {"modelId", 7}})["turnId"];
  const json usage = {
      {"operationId", "op-1"}, {"inputTokens", 100}, {"outputTokens", 20}, {"totalTokens", 120}};
  EXPECT_EQ(ok("session.recordUsage", {{"sessionId", s}, {"turnId", turn}, {"usage", usage}}),
            json({{"ok", true}}));
  EXPECT_EQ(ok("session.recordUsage", {{"sessionId", s}, {"turnId", "other"}, {"usage", usage}}),
            json({{"ok", false}}));

  ASSERT_TRUE(
      ok("session.saveInflightMessage", {{"sessionId", s},
                                         {"turnId", turn},
                                         {"message", msg("r1", "assistant", "partial")}})["saved"]);
  json ended = ok("session.endTurn", {{"turnId", turn}, {"recoverInflight", true}});
  EXPECT_EQ(ended["ok"], true);
  EXPECT_EQ(ended["notification"]["kind"], "task.completed");
  EXPECT_EQ(ended["notification"]["sessionTitle"], "Work");
  EXPECT_EQ(ended["recovered"]["id"], "r1");
  // Ending it again changes nothing and reports nothing more.
  EXPECT_EQ(ok("session.endTurn", {{"turnId", turn}}), json({{"ok", false}}));

  struct Case {
    json extra;
    std::optional<std::string> kind;
  } cases[] = {
      {{{"status", "error"}, {"errorCode", "E"}}, "task.failed"},
      {{{"status", "aborted"}}, std::nullopt},
      {{{"createNotification", false}}, std::nullopt},
      {{{"status", "whatever"}, {"createNotification", "no"}}, "task.completed"},
  };
  for (const auto& c : cases) {
    turn = ok("session.beginTurn", {{"sessionId", s}})["turnId"];
    json p = c.extra;
    p["turnId"] = turn;
    json r = ok("session.endTurn", p);
    if (c.kind) {
      EXPECT_EQ(r["notification"]["kind"], *c.kind) << c.extra;
    } else {
      EXPECT_EQ(r, json({{"ok", true}})) << c.extra;
    }
  }
  json history = ok("stats.getTokenUsageHistory", json::object());
  EXPECT_EQ(history["bucket"], "day");
  EXPECT_EQ(history["totals"]["inputTokens"], 100);
  EXPECT_EQ(history["totals"]["turnCount"], 3);  // completed turns only
  EXPECT_EQ(ok("stats.getTokenUsageHistory", {{"bucket", "month"}})["bucket"], "month");
}

TEST_F(SessionMethods, QueueThroughTheMethods) {
  const std::string s = create();
  auto push = [&](int i, json extra = json::object()) {
    json p = {{"sessionId", s},
              {"principal", "user"},
              {"inputHash", "h" + std::to_string(i)},
              {"content", "turn " + std::to_string(i)},
              {"permissionMode", "ask"}};
    p.update(extra);
    return call("session.queuePush", p);
  };
  auto first = push(0, {{"idempotencyKey", "k"}, {"attachments", {{"a", 1}}}});
  ASSERT_TRUE(first);
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(push(i));
  auto again = push(0, {{"idempotencyKey", "k"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["entry"], (*first)["entry"]);
  EXPECT_EQ(error("session.queuePush", {{"sessionId", s},
                                        {"principal", "user"},
                                        {"inputHash", "z"},
                                        {"content", "c"},
                                        {"permissionMode", "ask"},
                                        {"idempotencyKey", "k"}}),
            E(1008, "IDEMPOTENCY_CONFLICT", "IDEMPOTENCY_CONFLICT"));
  auto ninth = push(8);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, 1008);
  EXPECT_EQ(ninth.error().error_code, "AGENT_BUSY");
  EXPECT_EQ(ninth.error().message, "QUEUE_FULL");

  const std::string id = (*first)["entry"]["id"];
  json entries = ok("session.queueList", {{"sessionId", s}})["entries"];
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(ok("session.queueList", {{"sessionId", 3}})["entries"], entries);  // not text: all
  EXPECT_EQ(ok("session.queueReorder", {{"id", id}, {"direction", "up"}}),
            json({{"moved", false}}));
  EXPECT_EQ(ok("session.queueReorder", {{"id", id}, {"direction", "down"}}),
            json({{"moved", true}}));
  const std::string last = entries[7]["id"];
  EXPECT_EQ(ok("session.queuePrioritize", {{"id", last}})["entry"]["priority"], 1);
  EXPECT_EQ(error("session.queuePrioritize", {{"id", last}}),
            E(1008, "CONFLICT", "ALREADY_PRIORITIZED"));
  entries = ok("session.queueList", json::object())["entries"];
  EXPECT_EQ(entries[0]["id"], last);
  EXPECT_EQ(entries[1]["content"], "turn 1");
  EXPECT_EQ(ok("session.queueRemove", {{"id", last}}), json({{"removed", true}}));
  EXPECT_EQ(ok("session.queueRemove", {{"id", last}}), json({{"removed", false}}));
}

TEST_F(SessionMethods, CollaborationPrefix) {
  const std::string sender = create();
  const std::string target = create();
  EXPECT_EQ(error("session.collaboration.", json::object()),
            E(1007, "NOT_FOUND", "NOT_FOUND: unknown session collaboration operation"));
  EXPECT_EQ(error("session.collaboration", json::object()),
            E(-32601, "NOT_FOUND", "method not found: session.collaboration"));
  EXPECT_EQ(error("session.collaboration.send", {{"sessionId", target}}),
            E(1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: sourceSessionId required"));

  // A whole round: send, queue, claim by a turn, reply, end, settle, collect the completion.
  json sent = ok("session.collaboration.send", {{"sessionId", target},
                                                {"sourceSessionId", sender},
                                                {"pluginId", "plug"},
                                                {"content", "please review"},
                                                {"idempotencyKey", "k1"},
                                                {"kind", "task"}});
  const std::string message_id = sent["message"]["id"];
  ok("session.queuePush", {{"sessionId", target},
                           {"principal", "plugin:plug"},
                           {"inputHash", "h"},
                           {"content", "please review"},
                           {"permissionMode", "ask"},
                           {"sessionMessageId", message_id}});
  const std::string turn =
      ok("session.beginTurn", {{"sessionId", target}, {"sessionMessageId", message_id}})["turnId"];
  EXPECT_EQ(error("session.beginTurn", {{"sessionId", sender}, {"sessionMessageId", message_id}}),
            E(1003, "PERMISSION_DENIED", "PERMISSION_DENIED: message belongs to another session"));
  ok("session.appendMessage", {{"sessionId", target},
                               {"turnId", turn},
                               {"message", msg("reply", "assistant", "looks good")}});
  ASSERT_TRUE(ok("session.endTurn", {{"turnId", turn}})["ok"]);
  ok("session.collaboration.settle", {{"turnId", turn}});
  json pending = ok("session.collaboration.pending", {{"sessionId", sender}});
  ASSERT_EQ(pending["messages"].size(), 1u) << pending;
  json completion = json::parse(pending["messages"][0]["content"].get<std::string>());
  EXPECT_EQ(completion["messageId"], message_id);
  EXPECT_EQ(completion["status"], "completed");
  EXPECT_EQ(completion["result"], "looks good");
  EXPECT_EQ(ok("session.collaboration.message", {{"messageId", message_id}})["message"]["status"],
            "completed");
}

TEST(SessionMethodsGate, CollaborationPrefixIsGated) {
  test_files::TempDir root("velt-session-gate");
  auto st = state::AppState::open(root.path());
  ASSERT_TRUE(st) << st.error().message;
  auto shared = std::make_shared<state::SharedState>(std::move(*st));
  auto [tx, rx] = runtime::make_queue<std::string>();
  auto r = rpc::handle_request(shared, tx, "session.collaboration.list", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1001);
  EXPECT_EQ(r.error().message, "handshake required");
}

}  // namespace

}  // namespace session_methods_test
