// Plug-in usage pages over a real database: parameter checks in their order, cursors, paging
// through turns that end in the same millisecond, what is never listed, and the row mapping.
#include "plugins/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "text/base64.h"
#include "timestamps.h"

namespace usage_test {

namespace {

using nlohmann::json;

class PluginUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    exec("INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/p', 'p', "
         "1, 1)");
    exec("INSERT INTO sessions (id, title, project_id, created_at, updated_at) VALUES "
         "('a', 'Alpha', 7, 1, 1), ('b', '', NULL, 1, 1), ('gone', 'Gone', 7, 1, 1)");
    exec("UPDATE sessions SET deleted_at = 9 WHERE id = 'gone'");
  }

  void exec(const std::string& sql) {
    auto r = db_.conn.execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  void turn(const std::string& id, const std::string& session, int64_t ended,
            const std::string& status = "completed", std::optional<std::string> usage = {}) {
    auto n = db_.conn.execute(
        "INSERT INTO turns (id, session_id, status, provider_id, model_id, input_tokens, "
        "output_tokens, usage_json, started_at, ended_at) VALUES (?1, ?2, ?3, 'prov', 'mod', 10, "
        "20, ?4, ?5, ?6)",
        id, session, status, usage, ended - 100, ended);
    ASSERT_TRUE(n) << n.error().message;
  }

  Result<json> page(const std::string& params_text) {
    return plugin_usage::list_turns_page(db_.conn, json::parse(params_text));
  }

  std::vector<std::string> ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& t : answer["turns"]) out.push_back(t["turnId"]);
    return out;
  }

  test_files::TempDir dir_{"velt-plugin-usage"};
  db::model::Database db_;
};

std::string b64(const std::string& s) { return text::base64_encode(s); }

TEST_F(PluginUsage, ParametersAreCheckedInOrder) {
  const std::string to_ms = "toMs must be a non-negative integer";
  const std::string from_ms = "fromMs must be a non-negative integer";
  const std::string window = "time window must span at most 365 days";
  const std::string limit = "limit must be an integer between 1 and 500";
  const std::string cursor = "cursor is invalid";
  struct Case {
    std::string params;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"toMs": -1})", to_ms},
      {R"({"toMs": "5"})", to_ms},
      {R"({"toMs": 10.0})", to_ms},
      {R"({"toMs": 1e3})", to_ms},
      {R"({"toMs": 9223372036854775808})", to_ms},
      {R"({"toMs": 9223372036854775807, "fromMs": 9223372036854775807})", ""},
      {R"({"toMs": -1, "limit": 0})", to_ms},
      {R"({"fromMs": -1})", from_ms},
      {R"({"fromMs": 2.5})", from_ms},
      {R"({"toMs": 5, "fromMs": 6})", "toMs must be >= fromMs"},
      {R"({"toMs": 5, "fromMs": 6, "limit": 0})", "toMs must be >= fromMs"},
      {R"({"fromMs": 0, "toMs": 31536000000})", ""},
      {R"({"fromMs": 0, "toMs": 31536000001})", window},
      {R"({"toMs": 0})", ""},
      {R"({"toMs": 100, "fromMs": null})", ""},
      {R"({"sessionId": 5})", "sessionId must be a string"},
      {R"({"sessionId": " \t "})", "sessionId must be a non-empty string"},
      {R"({"sessionId": "", "limit": 0})", "sessionId must be a non-empty string"},
      {R"({"sessionId": " a "})", ""},
      {R"({"projectId": 2.5})", "projectId must be an integer"},
      {R"({"projectId": "7"})", "projectId must be an integer"},
      {R"({"projectId": 9223372036854775808})", "projectId must be an integer"},
      {R"({"projectId": -3})", ""},
      {R"({"limit": 0})", limit},
      {R"({"limit": 501})", limit},
      {R"({"limit": 2.5})", limit},
      {R"({"limit": 10.0})", limit},
      {R"({"limit": "10"})", limit},
      {R"({"limit": null})", ""},
      {R"({"limit": 500})", ""},
      {R"({"limit": 0, "cursor": 5})", limit},
      {R"({"cursor": 5})", "cursor must be a string"},
      {R"({"cursor": ""})", ""},
      {R"({"cursor": "!!!!"})", cursor},
      {R"({"cursor": "djE6MTp0dA"})", cursor},  // "v1:1:tt" without its padding
      {R"({"cursor": "djE6MTp0dA=="})", ""},
      {R"({"cursor": " djE6MTp0dA=="})", cursor},
      {R"({"cursor": ")" + b64("v2:1:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("1:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:1:") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:1") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1::t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:x:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:1.5:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:+:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:9223372036854775808:t") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:1:t\xff") + R"("})", cursor},
      {R"({"cursor": ")" + b64("v1:-9223372036854775808:t") + R"("})", ""},
      {R"({"cursor": ")" + b64("v1:+5:a:b") + R"("})", ""},
      {R"([1, 2, 3])", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto r = page(c.params);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.params << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().message, "INVALID_PARAMS: " + c.message) << c.params;
    }
  }
}

TEST_F(PluginUsage, CursorsRoundTripAndReadTheFirstTwoColons) {
  struct Case {
    std::string text;
    std::optional<plugin_usage::Cursor> want;
  } cases[] = {
      {"v1:12:turn", plugin_usage::Cursor{12, "turn"}},
      {"v1:-4:a:b:", plugin_usage::Cursor{-4, "a:b:"}},
      {"v1:+007:x", plugin_usage::Cursor{7, "x"}},
      {"v1:9223372036854775807:x", plugin_usage::Cursor{INT64_MAX, "x"}},
      {"v1:-9223372036854775809:x", std::nullopt},
      {"v1:-:x", std::nullopt},
      {"v1: 1:x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin_usage::decode_cursor(b64(c.text)), c.want) << c.text;
  const plugin_usage::Cursor c{-3, "id:with:colons"};
  EXPECT_EQ(plugin_usage::encode_cursor(c), b64("v1:-3:id:with:colons"));
  EXPECT_EQ(plugin_usage::decode_cursor(plugin_usage::encode_cursor(c)), c);
}

// Seven turns end in one millisecond, between others; pages of two walk them all, once each.
TEST_F(PluginUsage, PagesSplitTurnsOfOneMillisecondWithoutLossOrRepeat) {
  const int64_t t = 1'000'000;
  for (const char* id : {"t4", "t0", "t6", "t2", "t1", "t5", "t3"}) turn(id, "a", t);
  turn("early", "b", t - 1);
  turn("late", "a", t + 1);
  const std::string window = R"("fromMs": 0, "toMs": 2000000)";
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  while (true) {
    auto r = page("{" + window + R"(, "limit": 2, "cursor": ")" + cursor + "\"}");
    ASSERT_TRUE(r) << r.error().message;
    ++pages;
    for (const auto& id : ids(*r)) seen.push_back(id);
    if ((*r)["nextCursor"].is_null()) break;
    ASSERT_EQ((*r)["turns"].size(), 2u);
    cursor = (*r)["nextCursor"];
    const json& last = (*r)["turns"].back();
    EXPECT_EQ(plugin_usage::decode_cursor(cursor),
              (plugin_usage::Cursor{last["endedAt"], last["turnId"]}));
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "t0", "t1", "t2", "t3", "t4", "t5", "t6",
                                            "late"}));
  EXPECT_EQ(pages, 5);

  // Exactly `limit` turns: all of them and no cursor; one more: a cursor to the last one.
  auto all = page("{" + window + R"(, "limit": 9})");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["turns"].size(), 9u);
  EXPECT_TRUE((*all)["nextCursor"].is_null());
  auto short_page = page("{" + window + R"(, "limit": 8})");
  ASSERT_TRUE(short_page);
  auto rest = page("{" + window + R"(, "limit": 8, "cursor": ")" +
                   (*short_page)["nextCursor"].get<std::string>() + "\"}");
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids(*rest), std::vector<std::string>{"late"});
  EXPECT_TRUE((*rest)["nextCursor"].is_null());

  // A cursor outside the window: before it, the whole window follows; after it, nothing does.
  const auto from_cursor = [&](int64_t ended, const std::string& id) {
    auto r = page("{" + window + R"(, "limit": 20, "cursor": ")" +
                  plugin_usage::encode_cursor({ended, id}) + "\"}");
    EXPECT_TRUE(r) << r.error().message;
    return r ? ids(*r).size() : 0;
  };
  EXPECT_EQ(from_cursor(-5, "zzz"), 9u);
  EXPECT_EQ(from_cursor(t, "t3"), 4u);
  EXPECT_EQ(from_cursor(3000000, "a"), 0u);
}

TEST_F(PluginUsage, OnlyCompletedTurnsOfLiveSessionsInTheWindowAreListed) {
  turn("done", "a", 5000);
  turn("running", "b", 5000, "running");
  turn("aborted", "a", 5000, "aborted");
  turn("failed", "a", 5000, "error");
  turn("deleted", "gone", 5000);
  turn("at-from", "a", 1000);
  turn("at-to", "b", 9000);
  turn("before", "a", 999);
  turn("after", "a", 9001);
  exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('unended', 'a', "
       "'completed', 1)");
  const std::string w = R"("fromMs": 1000, "toMs": 9000)";
  auto r = page("{" + w + "}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"at-from", "done", "at-to"}));
  r = page("{" + w + R"(, "sessionId": "b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), std::vector<std::string>{"at-to"});
  r = page("{" + w + R"(, "projectId": 7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"at-from", "done"}));
  r = page("{" + w + R"(, "projectId": -3})");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["turns"].empty());
}

TEST_F(PluginUsage, DefaultWindowIsTheLastThirtyDaysUpToNow) {
  const int64_t now = db::now_ms();
  turn("recent", "a", now - 60'000);
  turn("old", "a", now - plugin_usage::kDefaultWindowMs - 60'000);
  turn("future", "a", now + 3'600'000);
  auto r = plugin_usage::list_turns_page(db_.conn, json());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids(*r), std::vector<std::string>{"recent"});
}

TEST_F(PluginUsage, RowsMapToTurnsWithCountsFromTheUsageDocument) {
  struct Case {
    std::optional<std::string> usage;
    int64_t read, write, reasoning;
  } cases[] = {
      {std::nullopt, 0, 0, 0},
      {"not json", 0, 0, 0},
      {"[1, 2]", 0, 0, 0},
      {R"({"cacheReadTokens": 5, "cacheWriteTokens": -2, "reasoningTokens": 1.5})", 5, -2, 0},
      {R"({"cacheReadTokens": "5", "reasoningTokens": 9223372036854775808})", 0, 0, 0},
      {R"({"cacheWriteTokens": 9223372036854775807, "reasoningTokens": 3})", 0, INT64_MAX, 3},
  };
  int i = 0;
  for (const auto& c : cases) {
    turn("u" + std::to_string(i), "a", 1000 + i, "completed", c.usage);
    ++i;
  }
  auto r = page(R"({"fromMs": 0, "toMs": 100000})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ((*r)["turns"].size(), std::size(cases));
  i = 0;
  for (const auto& c : cases) {
    const json& t = (*r)["turns"][i++];
    EXPECT_EQ(t["cacheReadTokens"], c.read) << t.dump();
    EXPECT_EQ(t["cacheWriteTokens"], c.write) << t.dump();
    EXPECT_EQ(t["reasoningTokens"], c.reasoning) << t.dump();
  }
  EXPECT_EQ((*r)["turns"][0], (json{{"turnId", "u0"},
                                     {"sessionId", "a"},
                                     {"sessionTitle", "Alpha"},
                                     {"projectId", 7},
                                     {"providerId", "prov"},
                                     {"modelId", "mod"},
                                     {"startedAt", 900},
                                     {"endedAt", 1000},
                                     {"inputTokens", 10},
                                     {"outputTokens", 20},
                                     {"cacheReadTokens", 0},
                                     {"cacheWriteTokens", 0},
                                     {"reasoningTokens", 0}}));

  // An empty title, no project, no provider or model.
  exec("INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES ('bare', 'b', "
       "'completed', 1, 50000)");
  r = page(R"({"fromMs": 50000, "toMs": 50000})");
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["turns"].size(), 1u);
  const json& bare = (*r)["turns"][0];
  for (const char* key : {"sessionTitle", "projectId", "providerId", "modelId"})
    EXPECT_TRUE(bare[key].is_null()) << key;
  EXPECT_EQ(bare["inputTokens"], 0);
}

TEST_F(PluginUsage, AnUnreadableRowFailsThePage) {
  exec("INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES ('x', 'a', "
       "'completed', 'early', 5)");
  auto r = page(R"({"fromMs": 0, "toMs": 10})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("started_at"), std::string::npos) << r.error().message;
}

}  // namespace

}  // namespace usage_test
