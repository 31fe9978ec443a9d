// session_search::search on a real database: matching, both query paths, paging, ordering and
// the JSON form of a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "search_fixture.h"
#include "text/case.h"

namespace {

using searchtest::SearchDb;
using session_search::SearchPage;

std::vector<std::string> ids(const SearchPage& page) {
  std::vector<std::string> out;
  for (const auto& h : page.hits) out.push_back(h.session.id);
  return out;
}

class SearchSessions : public SearchDb {};

TEST_F(SearchSessions, BlankQueryAnswersAnEmptyPageWithoutTouchingTheDatabase) {
  db::model::Database closed;  // no connection: any SQL would fail
  for (const char* q : {"", "   ", "\t\u3000\n"}) {
    auto page = session_search::search(closed, q, 0, 30);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_TRUE(page->hits.empty());
    EXPECT_FALSE(page->next_offset.has_value());
    EXPECT_EQ(session_search::to_json(*page).dump(), R"({"hits":[],"nextOffset":null})");
  }
}

TEST_F(SearchSessions, FindsMessagesAndMetadataWithSummaries) {
  const int64_t proj = add_project("/work/alpha-repo", "Alpha");
  add_session("s1", "Fix the parser", 300, proj);
  add_session("s2", "Unrelated", 200);
  add_session("s3", "Other", 100);
  add_message("s2", "m1", 1, "user", "please look at the Parser today");
  add_message("s2", "m2", 2, "tool", "parser output from a tool");  // tools never count
  add_message("s3", "m3", 3, "assistant", "nothing here");
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) "
      "VALUES ('t', 't', 'p', 0, 0);"
      "INSERT INTO task_runs (id, task_id, session_id, started_at) VALUES ('r', 't', 's1', 0);"));

  SearchPage page = search("PARSER");
  ASSERT_EQ(ids(page), (std::vector<std::string>{"s1", "s2"}));
  const auto& s1 = page.hits[0];
  EXPECT_TRUE(s1.metadata_match);
  EXPECT_EQ(s1.message_count, 0);
  EXPECT_TRUE(s1.matches.empty());
  EXPECT_EQ(s1.project_name, "Alpha");
  EXPECT_EQ(s1.session.project_path, "/work/alpha-repo");
  EXPECT_TRUE(s1.session.scheduled_run);
  EXPECT_EQ(s1.session.updated_at, "1970-01-01T00:00:00.300Z");
  const auto& s2 = page.hits[1];
  EXPECT_FALSE(s2.metadata_match);
  EXPECT_EQ(s2.message_count, 1);
  EXPECT_EQ(s2.project_name, std::nullopt);
  EXPECT_FALSE(s2.session.scheduled_run);
  ASSERT_EQ(s2.matches.size(), 1u);
  EXPECT_EQ(s2.matches[0].message_id, "m1");
  EXPECT_EQ(s2.matches[0].role, "user");
  EXPECT_EQ(s2.matches[0].created_at, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(s2.matches[0].snippet, "please look at the Parser today");

  // Project name and path match too; a session without a project simply does not.
  EXPECT_EQ(ids(search("alpha")), std::vector<std::string>{"s1"});
  EXPECT_EQ(ids(search("-repo")), std::vector<std::string>{"s1"});

  const auto json = session_search::to_json(page);
  EXPECT_EQ(json["hits"][0]["session"].dump(),
            R"({"createdAt":"1970-01-01T00:00:01.000Z","id":"s1","messageCount":0,)"
            R"("mode":"agent","modelId":null,"permissionMode":"inherit",)"
            R"("projectPath":"/work/alpha-repo","providerId":null,"scheduledRun":true,)"
            R"("thinkingLevel":"off","title":"Fix the parser",)"
            R"("updatedAt":"1970-01-01T00:00:00.300Z"})");
  EXPECT_EQ(json["hits"][1]["matches"].dump(),
            R"([{"createdAt":"1970-01-01T00:00:01.000Z","messageId":"m1","role":"user",)"
            R"("snippet":"please look at the Parser today"}])");
  EXPECT_TRUE(json["nextOffset"].is_null());
}

TEST_F(SearchSessions, CountsEveryMatchAndShowsTheTwoNewest) {
  add_session("s", "t", 1);
  add_message("s", "a", 1, "user", "match one", 5000);
  add_message("s", "b", 2, "assistant", "match two", 9000);
  add_message("s", "c", 3, "user", "match three", 7000);
  add_message("s", "d", 4, "assistant", "match four", 9000);  // same time, higher seq
  add_message("s", "e", 5, "user", "match five", 1000);
  add_message("s", "f", 6, "user", "no", 99000);
  add_message("s", "g", 7, "user", std::nullopt, 99000);
  SearchPage page = search("match");
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].message_count, 5);
  ASSERT_EQ(page.hits[0].matches.size(), 2u);
  EXPECT_EQ(page.hits[0].matches[0].message_id, "d");
  EXPECT_EQ(page.hits[0].matches[1].message_id, "b");
}

TEST_F(SearchSessions, OrdersByUpdateTimeThenIdAndSkipsDeletedSessions) {
  add_session("b", "needle", 500);
  add_session("a", "needle", 500);
  add_session("c", "needle", 900);
  add_session("d", "needle", 999, std::nullopt, /*deleted=*/true);
  add_message("d", "dm", 1, "user", "needle");
  EXPECT_EQ(ids(search("needle")), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(SearchSessions, PagesWithOneExtraRow) {
  for (int i = 0; i < 5; ++i) add_session("s" + std::to_string(i), "hit", 100 - i);
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
    std::optional<int64_t> next;
  } cases[] = {
      {0, 2, {"s0", "s1"}, 2},
      {2, 2, {"s2", "s3"}, 4},
      {4, 2, {"s4"}, std::nullopt},
      {0, 4, {"s0", "s1", "s2", "s3"}, 4},                   // exactly limit + 1 matches
      {0, 5, {"s0", "s1", "s2", "s3", "s4"}, std::nullopt},  // exactly limit
      {0, 0, {"s0"}, 1},                                     // limit below 1 is 1
      {0, -3, {"s0"}, 1},
      {-5, 1, {"s0"}, 1},  // negative offset is 0
      {9, 2, {}, std::nullopt},
      {1, 1000, {"s1", "s2", "s3", "s4"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SearchPage page = search("hit", c.offset, c.limit);
    EXPECT_EQ(ids(page), c.want) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.next_offset, c.next) << c.offset << "/" << c.limit;
  }
  // The next offset saturates instead of overflowing.
  SearchPage far = search("hit", INT64_MAX - 1, 2);
  EXPECT_TRUE(far.hits.empty());
}

TEST_F(SearchSessions, LimitIsCappedAtFiveHundred) {
  auto tx = db_.conn.transaction();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 501; ++i) add_session(fmt::format("s{:04}", i), "many", 1000);
  ASSERT_TRUE(tx->commit());
  SearchPage page = search("many", 0, 1000);
  EXPECT_EQ(page.hits.size(), 500u);
  EXPECT_EQ(page.next_offset, 500);
}

// Literal needles, short needles and needles the trigram index cannot serve: the prefiltered
// path and the full scan must agree with a plain lower-case substring test.
TEST_F(SearchSessions, IndexAndScanPathsAgreeWithAPlainSubstringTest) {
  const std::vector<std::string> texts = {
      "Refactor the Parser module",
      "say \"hi\" now",
      "50% off today",
      "500 off today",
      "snake_case_name",
      "snakeXcaseYname",
      "日本語のテキストです",
      "中文搜索测试",
      "\u0130stanbul trip",
      "Caf\u00e9 au lait",
      "CAF\u00c9 NOIR",
      "ΟΔΟΣ ΚΑΙ ΣΠΙΤΙ",
      "a",
      "ab",
      "it's 100% \"quoted\" text",
      "percent%sign and under_score",
      "back\\slash and 'single' quotes",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string sid = fmt::format("s{:02}", i);
    add_session(sid, "session", static_cast<int64_t>(1000 - i));
    add_message(sid, "m" + std::to_string(i), 1, i % 2 ? "assistant" : "user", texts[i]);
  }
  const std::vector<std::string> needles = {
      "parser",     "PARSER",  "\"hi\"",         "50%",      "%",
      "_",          "e_c",     "snake_case",     "日本",     "日本語",
      "テキスト",   "搜索",    "i\u0307stanbul", "istanbul", "caf\u00e9",
      "CAFÉ",       "οδος",    "ΟΔΟΣ",           "a",        "ab",
      "\"quoted\"", "100% \"", "'single'",       "\\slash",  "x",
      "zzz",        "\"",      "\"\"",           "or*",      "NEAR(a b)",
      "abc OR def", "-",
  };
  for (const std::string& needle : needles) {
    std::vector<std::string> want;
    const std::string lowered = text::to_lower(needle);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (text::to_lower(texts[i]).find(lowered) != std::string::npos)
        want.push_back(fmt::format("s{:02}", i));
    }
    for (bool prefilter : {true, false}) {
      SearchPage page = search(needle, 0, 500, prefilter);
      std::vector<std::string> got;
      for (const auto& h : page.hits) {
        if (h.message_count > 0) got.push_back(h.session.id);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "needle " << needle << (prefilter ? " (index)" : " (scan)");
    }
  }
}

TEST_F(SearchSessions, SearchRunsWhileAnotherStatementIsActive) {
  add_session("s", "busy title", 1);
  add_message("s", "m", 1, "user", "busy text");
  // A statement in the middle of stepping: registering a SQL function now would fail, and it
  // would expire every cached statement. Search must neither fail nor need to re-register.
  auto outer = db_.conn.prepare("SELECT id FROM sessions");
  ASSERT_TRUE(outer);
  auto row = outer->step();
  ASSERT_TRUE(row && *row);
  for (int i = 0; i < 3; ++i) {
    auto page = session_search::search(db_, "busy", 0, 10);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->hits.size(), 1u);
  }
  // Registering again is a no-op rather than a failure.
  EXPECT_TRUE(session_search::register_contains(db_.conn));
}

}  // namespace
