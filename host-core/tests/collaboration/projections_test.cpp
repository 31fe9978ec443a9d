#include "sessions/collaboration/projections.h"

#include <nlohmann/json.hpp>

#include "collaboration/fixture.h"
#include "sessions/collaboration/params.h"

namespace projections_test {

namespace proj = session_collaboration::projections;
using nlohmann::json;

namespace {

TEST(CollaborationString, TrimsAndCountsCharacters) {
  std::string greek_256;
  for (int i = 0; i < 256; ++i) greek_256 += "\xCE\xB1";
  struct Case {
    json params;
    std::optional<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {{{"sessionId", "  abc  "}}, "abc", nullptr},
      {{{"sessionId", greek_256}}, greek_256, nullptr},
      {{{"sessionId", greek_256 + "\xCE\xB1"}}, std::nullopt, "LIMIT_EXCEEDED: sessionId too long"},
      {{{"sessionId", 5}}, std::nullopt, "INVALID_ARGUMENT: sessionId required"},
      {{{"sessionId", " \u3000 "}}, std::nullopt, "INVALID_ARGUMENT: sessionId required"},
      {json::object(), std::nullopt, "INVALID_ARGUMENT: sessionId required"},
  };
  for (const auto& c : cases) {
    auto r = session_collaboration::string(c.params, "sessionId", 256);
    if (c.want) {
      ASSERT_TRUE(r) << c.params.dump();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.params.dump();
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

class ProjectionsTest : public collab_test::DbTest {};

TEST_F(ProjectionsTest, StatusRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> turns;  // id, status (started in order)
    std::optional<Msg> msg;
    const char* want;
  };
  const Case cases[] = {
      {"no turn, no message", {}, std::nullopt, "idle"},
      {"running turn beats queued message",
       {{"t1", "running"}},
       Msg{.id = "m", .target = "s"},
       "running"},
      {"completed turn and queued message",
       {{"t1", "completed"}},
       Msg{.id = "m", .target = "s"},
       "queued"},
      {"error turn, message of that turn completed",
       {{"t1", "error"}},
       Msg{.id = "m", .target = "s", .status = "completed", .turn_id = "t1"},
       "completed"},
      {"error turn, message of an earlier turn",
       {{"t0", "completed"}, {"t1", "error"}},
       Msg{.id = "m", .target = "s", .status = "completed", .turn_id = "t0"},
       "failed"},
      {"aborted turn", {{"t1", "aborted"}}, std::nullopt, "cancelled"},
      {"odd turn status", {{"t1", "paused"}}, std::nullopt, "idle"},
      {"no turn, interrupted message",
       {},
       Msg{.id = "m", .target = "s", .status = "interrupted"},
       "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sid = "s" + std::to_string(n++);
    session(sid);
    int64_t at = 1000;
    for (auto [id, st] : c.turns) turn(sid + id, sid, st, at++);
    if (c.msg) {
      Msg m = *c.msg;
      m.id = sid + m.id;
      m.target = sid;
      if (m.turn_id) m.turn_id = sid + *m.turn_id;
      message(m);
    }
    auto word = proj::status(db_, sid);
    ASSERT_TRUE(word) << c.name << ": " << word.error().message;
    EXPECT_EQ(*word, c.want) << c.name;
  }
}

TEST_F(ProjectionsTest, AvailableSessions) {
  session("a");
  session("b");
  session("d");
  delete_session("d");
  EXPECT_TRUE(proj::available_sessions(db_, {})->empty());
  EXPECT_TRUE(proj::available_sessions(db_, {"", ""})->empty());
  auto live = proj::available_sessions(db_, {"b", "a", "b", "d", "zz", " "});
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::set<std::string>{"a", "b"}));
}

TEST_F(ProjectionsTest, ListEntries) {
  exec("INSERT INTO providers (id, name, created_at, updated_at) VALUES ('p1','Prov',1,1)");
  exec(
      "INSERT INTO models (provider_id, model_id, display_name, updated_at) VALUES "
      "('p1','m1','Model One',1)");
  session("named", "Named", 5000);
  session("untitled", "", 4000);
  session("plain", "Plain", 3000);
  session("emptymodel", "E", 2000);
  session("planner", "P", 9000, "plan");
  session("gone", "G", 9000);
  delete_session("gone");
  exec("UPDATE sessions SET provider_id='p1', model_id='m1' WHERE id='named'");
  exec("UPDATE sessions SET provider_id='p1', model_id='m2' WHERE id='plain'");
  exec("UPDATE sessions SET provider_id='p1', model_id='' WHERE id='emptymodel'");
  // A worker of "named" and a worker whose creator was deleted and then removed.
  link("plain", "named", 10);
  link("untitled", "vanished", 10);

  auto out = proj::list(db_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& s = (*out)["sessions"];
  ASSERT_EQ(s.size(), 4u) << out->dump();
  EXPECT_EQ(s[0]["sessionId"], "named");
  EXPECT_EQ(s[0]["modelKey"], "p1/m1");
  EXPECT_EQ(s[0]["modelName"], "Model One");
  EXPECT_EQ(s[0]["providerName"], "Prov");
  EXPECT_EQ(s[0]["status"], "idle");
  EXPECT_EQ(s[0]["updatedAt"], "1970-01-01T00:00:05.000Z");
  EXPECT_EQ(s[0]["createdSessions"].dump(),
            R"([{"available":true,"sessionId":"plain","title":"Plain"}])");
  EXPECT_EQ(s[1]["title"], "untitled");
  EXPECT_EQ(s[1]["createdBySession"].dump(),
            R"({"available":false,"sessionId":"vanished","title":"vanished"})");
  EXPECT_FALSE(s[1].contains("modelName"));
  EXPECT_EQ(s[2]["modelName"], "m2");
  EXPECT_EQ(s[2]["createdBySession"]["available"], true);
  EXPECT_FALSE(s[3].contains("modelKey"));
  EXPECT_EQ(s[3]["modelName"], "");

  auto fields = proj::model_fields(db_, "emptymodel");
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->model_key);
  EXPECT_EQ(*fields->model_name, "");
  EXPECT_EQ(*fields->provider_name, "Prov");
  EXPECT_FALSE(proj::model_fields(db_, "nope"));
}

TEST_F(ProjectionsTest, ListStopsAtOneHundred) {
  EXPECT_EQ((*proj::list(db_))["sessions"].size(), 0u);
  for (int i = 0; i < 101; ++i) session("s" + std::to_string(1000 + i), "x", 1000 + i);
  auto out = proj::list(db_);
  ASSERT_TRUE(out);
  ASSERT_EQ((*out)["sessions"].size(), 100u);
  EXPECT_EQ((*out)["sessions"][0]["sessionId"], "s1100");
  EXPECT_EQ((*out)["sessions"][99]["sessionId"], "s1001");
}

TEST_F(ProjectionsTest, CreatedSessionsAndCreator) {
  session("boss", "Boss");
  for (int i = 0; i < 10; ++i) {
    std::string w = "w" + std::to_string(i);
    session(w, "");
    link(w, "boss", 100 + i / 2);  // pairs share a time: larger id first
  }
  auto created = proj::created_sessions(db_, "boss");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->size(), 8u);
  EXPECT_EQ((*created)[0].session_id, "w9");
  EXPECT_EQ((*created)[1].session_id, "w8");
  EXPECT_EQ((*created)[7].session_id, "w2");
  EXPECT_EQ((*created)[0].title, "w9");

  session("lonely");
  session("dead");
  link("dead", "lonely", 1);
  delete_session("dead");
  EXPECT_TRUE(proj::created_sessions(db_, "lonely")->empty());

  delete_session("boss");
  auto by = proj::creator(db_, "w0");
  ASSERT_TRUE(by && *by);
  EXPECT_EQ(proj::to_json(**by).dump(), R"({"available":false,"sessionId":"boss","title":"Boss"})");
  EXPECT_FALSE(*proj::creator(db_, "boss"));
}

TEST_F(ProjectionsTest, Result) {
  session("s");
  session("o");
  session("gone");
  delete_session("gone");
  turn("t", "s", "completed");
  message({.id = "mine", .source = "o", .target = "s", .status = "completed", .turn_id = "t"});
  message({.id = "theirs", .source = "s", .target = "o", .status = "queued"});

  struct Case {
    json params;
    const char* error;
    std::optional<std::string> id;
    bool ready;
  };
  const Case cases[] = {
      {{{"sessionId", "s"}, {"messageId", "mine"}}, nullptr, "mine", true},
      {{{"sessionId", " s "}}, nullptr, "mine", true},
      {{{"sessionId", "s"}, {"turnId", "t"}}, nullptr, "mine", true},
      {{{"sessionId", "s"}, {"turnId", "nope"}}, nullptr, std::nullopt, false},
      {{{"sessionId", "s"}, {"messageId", "theirs"}},
       "NOT_FOUND: message for session",
       std::nullopt,
       false},
      {{{"sessionId", "o"}, {"messageId", "missing"}},
       "NOT_FOUND: session message",
       std::nullopt,
       false},
      {{{"sessionId", "o"}, {"messageId", nullptr}}, nullptr, "theirs", false},
      {{{"sessionId", "gone"}}, "NOT_FOUND: session gone", std::nullopt, false},
      {{{"sessionId", 7}}, "INVALID_ARGUMENT: sessionId required", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = proj::result(db_, c.params);
    if (c.error) {
      ASSERT_FALSE(r) << c.params.dump();
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().message;
    EXPECT_EQ((*r)["ready"], c.ready) << c.params.dump();
    if (c.id) {
      EXPECT_EQ((*r)["message"]["id"], *c.id);
    } else {
      EXPECT_TRUE((*r)["message"].is_null());
    }
  }
  // With messageId null and nothing addressed to the session, the key alone makes it a failure.
  session("quiet");
  auto quiet = proj::result(db_, {{"sessionId", "quiet"}, {"messageId", nullptr}});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "NOT_FOUND: session message");
  auto none = proj::result(db_, {{"sessionId", "quiet"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"message":null,"ready":false})");
}

}  // namespace

}  // namespace projections_test
