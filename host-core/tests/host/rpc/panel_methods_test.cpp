// The notification, search, artifact and plug-in usage methods through rpc::handle_request on a
// real application state: their parameter refusals (codes, words and texts), the choices made
// before the lock, and what each answers over real rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/method_calls.h"
#include "common/log_capture.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "turn/artifacts.h"

namespace panel_methods_test {

namespace {

using nlohmann::json;

class PanelMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path())); }
  void TearDown() override { close(); }

  std::string session(const std::string& title) {
    return ok("session.create", {{"title", title}})["session"]["id"].get<std::string>();
  }
  void say(const std::string& session, const std::string& id, const std::string& role,
           const std::string& text) {
    ok("session.appendMessage",
       {{"sessionId", session},
        {"message",
         {{"id", id}, {"role", role}, {"content", text}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
  }
  std::vector<std::string> hit_ids(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["messageId"]);
    return out;
  }

  test_files::TempDir root_{"velt-panel-methods"};
};

json E(int code, const char* word, const std::string& message) {
  return json{{"code", code}, {"errorCode", word}, {"message", message}};
}

// Two characters that take three bytes each in UTF-8.
std::string wide(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xE6\x96\x87";  // U+6587
  return s;
}

TEST_F(PanelMethods, ParameterRefusals) {
  const json invalid_context = E(1001, "INVALID_ARGUMENT", "invalid search context");
  const json id_required = E(1002, "INVALID_PARAMS", "id required");
  struct Case {
    const char* method;
    json params;
    json want;
  } cases[] = {
      {"notification.markRead", json::object(), id_required},
      {"notification.markRead", {{"id", 5}}, id_required},
      {"notification.markRead", {{"id", nullptr}}, id_required},
      {"notification.markRead", {{"id", ""}}, id_required},
      {"notification.markRead", {{"id", " \t\u3000"}}, id_required},
      {"search.sessions", {{"query", std::string(501, 'x')}},
       E(1001, "INVALID_ARGUMENT", "query exceeds 500 characters")},
      {"search.sessions", {{"query", wide(501)}},
       E(1001, "INVALID_ARGUMENT", "query exceeds 500 characters")},
      {"search.context", {{"messageId", "m"}}, invalid_context},
      {"search.context", {{"sessionId", "s"}}, invalid_context},
      {"search.context", {{"sessionId", 5}, {"messageId", "m"}}, invalid_context},
      {"search.context", {{"sessionId", "s"}, {"messageId", "m"}, {"direction", "Around"}},
       invalid_context},
      {"search.context", {{"sessionId", "s"}, {"messageId", "m"}, {"direction", "sideways"}},
       invalid_context},
      {"search.context", {{"sessionId", "s"}, {"messageId", "m"}, {"query", wide(501)}},
       invalid_context},
      {"search.context", {{"sessionId", "s"}, {"messageId", "m"}},
       E(1007, "NOT_FOUND", "message not found")},
      {"search.context", {{"sessionId", "s"}, {"messageId", "m"}, {"direction", 7}},
       E(1007, "NOT_FOUND", "message not found")},
      {"plugin.usage.listTurns", json::object(), E(1002, "INVALID_PARAMS", "pluginId required")},
      {"plugin.usage.listTurns", {{"pluginId", 3}, {"limit", 0}},
       E(1002, "INVALID_PARAMS", "pluginId required")},
      {"plugin.usage.listTurns", {{"pluginId", "p"}, {"limit", 0}},
       E(1002, "INVALID_PARAMS", "INVALID_PARAMS: limit must be an integer between 1 and 500")},
      // "v1:1:" names no turn.
      {"plugin.usage.listTurns", {{"pluginId", "p"}, {"cursor", "djE6MTo="}},
       E(1002, "INVALID_PARAMS", "INVALID_PARAMS: cursor is invalid")},
      {"plugin.session.list", json::object(), E(1002, "INVALID_PARAMS", "pluginId required")},
      {"plugin.session.get", {{"pluginId", "p"}, {"sessionId", "x"}},
       E(1007, "NOT_FOUND", "NOT_FOUND: session not found")},
  };
  for (const auto& c : cases) {
    json got = error(c.method, c.params);
    json want = c.want;
    if (want["code"] == -32601) {
      ASSERT_FALSE(got.is_null()) << c.method;
      EXPECT_EQ(got["code"], -32601) << c.method;
      continue;
    }
    EXPECT_EQ(got, want) << c.method << " " << c.params.dump();
  }
  // Limits count characters: 500 three-byte characters are within them.
  EXPECT_EQ(ok("search.sessions", {{"query", wide(500)}}), (json{{"hits", json::array()},
                                                                 {"nextOffset", nullptr}}));
  EXPECT_EQ(error("search.context", {{"sessionId", "s"}, {"messageId", "m"}, {"query", wide(500)}}),
            E(1007, "NOT_FOUND", "message not found"));
}

TEST_F(PanelMethods, SearchQueryReadsQOnlyWithoutQuery) {
  const std::string s = session("Notes");
  say(s, "m1", "user", "where is the kettle");
  say(s, "m2", "assistant", "the teapot is on the shelf");
  EXPECT_EQ(hit_ids(ok("search.query", {{"q", "kettle"}})["hits"]), std::vector<std::string>{"m1"});
  EXPECT_EQ(hit_ids(ok("search.query", {{"query", "teapot"}, {"q", "kettle"}})["hits"]),
            std::vector<std::string>{"m2"});
  // A `query` of the wrong type is the empty text, and `q` is not read.
  EXPECT_EQ(ok("search.query", {{"query", 5}, {"q", "kettle"}}), (json{{"hits", json::array()}}));
  EXPECT_EQ(ok("search.query", {{"query", nullptr}, {"q", "kettle"}}),
            (json{{"hits", json::array()}}));
  EXPECT_EQ(ok("search.query", json::object()), (json{{"hits", json::array()}}));
  // No length check here: a long query simply finds nothing.
  EXPECT_EQ(ok("search.query", {{"query", std::string(600, 'k')}}),
            (json{{"hits", json::array()}}));
  const json hit = ok("search.query", {{"q", "kettle"}, {"limit", 0}})["hits"][0];
  EXPECT_EQ(hit["sessionId"], s);
  EXPECT_EQ(hit["sessionTitle"], "Notes");
  EXPECT_EQ(hit["role"], "user");
}

TEST_F(PanelMethods, SearchContextReadsAroundByDefault) {
  const std::string s = session("Kitchen");
  for (int i = 0; i < 5; ++i)
    say(s, "m" + std::to_string(i), i % 2 ? "assistant" : "user",
        "line " + std::to_string(i) + (i == 2 ? " kettle" : ""));
  const json around = ok("search.context", {{"sessionId", s}, {"messageId", "m2"}});
  std::vector<std::string> ids;
  for (const auto& m : around["messages"]) ids.push_back(m["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m1"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m3"), ids.end());
  const json after =
      ok("search.context", {{"sessionId", s}, {"messageId", "m2"}, {"direction", "after"}});
  EXPECT_EQ(after["messages"][0]["id"], "m3");
  EXPECT_EQ(around, ok("search.context", {{"sessionId", s},
                                          {"messageId", "m2"},
                                          {"direction", "around"},
                                          {"query", ""}}));
  EXPECT_EQ(error("search.context", {{"sessionId", s}, {"messageId", "m9"}}),
            E(1007, "NOT_FOUND", "message not found"));
}

TEST_F(PanelMethods, NotificationReadStateAndListForms) {
  const std::string s = session("Build");
  for (const char* status : {"completed", "error"}) {
    const std::string turn = ok("session.beginTurn", {{"sessionId", s}})["turnId"];
    ok("session.endTurn", {{"turnId", turn}, {"status", status}, {"errorCode", "BOOM"}});
  }
  json listed = ok("notification.list", json::object());
  ASSERT_EQ(listed["notifications"].size(), 2u);
  EXPECT_EQ(listed["unreadCount"], 2);
  const std::string id = listed["notifications"][0]["id"];

  EXPECT_EQ(ok("notification.markRead", {{"id", id}}), (json{{"ok", true}}));
  const json first = ok("notification.list", json::object())["notifications"][0];
  ASSERT_TRUE(first.contains("readAt"));
  // Marked again: still found, and the first read time stays.
  EXPECT_EQ(ok("notification.markRead", {{"id", id}}), (json{{"ok", true}}));
  EXPECT_EQ(ok("notification.list", json::object())["notifications"][0]["readAt"],
            first["readAt"]);
  // The id is used as given: padded with blanks it names no notification.
  EXPECT_EQ(ok("notification.markRead", {{"id", " " + id}}), (json{{"ok", false}}));

  // Only a JSON boolean narrows the list; only an integer limits it.
  EXPECT_EQ(ok("notification.list", {{"unreadOnly", true}})["notifications"].size(), 1u);
  EXPECT_EQ(ok("notification.list", {{"unreadOnly", "true"}})["notifications"].size(), 2u);
  EXPECT_EQ(ok("notification.list", {{"limit", 1}})["notifications"].size(), 1u);
  EXPECT_EQ(ok("notification.list", {{"limit", "1"}})["notifications"].size(), 2u);
  EXPECT_EQ(ok("notification.list", {{"limit", 1.0}})["notifications"].size(), 2u);
  EXPECT_EQ(ok("notification.list", {{"limit", 0}})["notifications"].size(), 1u);

  EXPECT_EQ(ok("notification.markAllRead", nullptr), (json{{"ok", true}}));
  EXPECT_EQ(ok("notification.list", json::object())["unreadCount"], 0);
  EXPECT_EQ(ok("notification.clear", nullptr), (json{{"ok", true}}));
  EXPECT_EQ(ok("notification.list", json::object()),
            (json{{"notifications", json::array()}, {"unreadCount", 0}}));
}

TEST_F(PanelMethods, ArtifactsListReadsSessionIdOnlyAsAString) {
  const std::string a = session("A");
  const std::string b = session("B");
  {
    auto st = state_->lock();
    ASSERT_TRUE(artifacts::record_on(st->db.conn, a, "/w/a.txt", "write", "t1"));
    ASSERT_TRUE(artifacts::record_on(st->db.conn, b, "/w/b.txt", "edit", std::nullopt));
  }
  auto count = [&](json params) { return ok("artifacts.list", params)["artifacts"].size(); };
  EXPECT_EQ(count(json::object()), 2u);
  EXPECT_EQ(count({{"sessionId", 5}}), 2u);
  EXPECT_EQ(count({{"sessionId", ""}}), 0u);
  EXPECT_EQ(count({{"sessionId", a}}), 1u);
  EXPECT_EQ(count({{"limit", -1}}), 1u);
  EXPECT_EQ(count({{"limit", "1"}}), 2u);
  const json only = ok("artifacts.list", {{"sessionId", b}})["artifacts"][0];
  EXPECT_EQ(only["sessionTitle"], "B");
  EXPECT_EQ(only["op"], "edit");
}

TEST_F(PanelMethods, UsagePageIsLoggedAtDebugLevel) {
  const std::string s = session("Usage");
  const std::string turn = ok("session.beginTurn", {{"sessionId", s}})["turnId"];
  ok("session.endTurn", {{"turnId", turn}});
  test_log::LogCapture log;
  const json page = ok("plugin.usage.listTurns", {{"pluginId", "acme.stats"}});
  ASSERT_EQ(page["turns"].size(), 1u);
  EXPECT_EQ(page["turns"][0]["turnId"], turn);
  EXPECT_TRUE(page["nextCursor"].is_null());
  EXPECT_NE(log.text().find("debug plugin usage rpc served method=plugin.usage.listTurns "
                            "plugin_id=acme.stats count=1"),
            std::string::npos)
      << log.text();
  // A refused call logs nothing.
  test_log::LogCapture quiet;
  error("plugin.usage.listTurns", {{"pluginId", "acme.stats"}, {"limit", 0}});
  EXPECT_EQ(quiet.text().find("plugin usage rpc served"), std::string::npos);
}

}  // namespace

}  // namespace panel_methods_test
