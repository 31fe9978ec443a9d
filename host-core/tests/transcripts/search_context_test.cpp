// session_search::context: the transcript window around a message hit and the neighbouring
// matches, on a real database and real transcript files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_fixture.h"
#include "text/chars.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace {

using session_search::Direction;
using session_search::SearchContext;

class SearchContextTest : public searchtest::SearchDb {
 protected:
  // Layouts are cached per session id for the whole process; tests reuse ids with new files.
  void SetUp() override {
    SearchDb::SetUp();
    sessions::invalidate_transcript_layout("s");
  }

  // A session with `n` messages m0..m(n-1), each in the index and in the transcript; the
  // messages whose index is in `hits` mention "needle".
  void make_session(const std::string& sid, int n, const std::vector<int>& hits) {
    add_session(sid, "title", 1);
    for (int i = 0; i < n; ++i) {
      const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
      const std::string text =
          hit ? "text " + std::to_string(i) + " with Needle" : "plain " + std::to_string(i);
      append(sid, txtest::msg(id(sid, i), text, i % 2 ? "assistant" : "user"), text, i);
    }
  }
  static std::string id(const std::string& sid, int i) { return sid + "-m" + std::to_string(i); }

  void append(const std::string& sid, const transcripts::MessageRecord& r,
              std::optional<std::string> index_text, int64_t seq) {
    add_message(sid, r.id, seq, r.role, std::move(index_text));
    auto s = transcripts::append_message(db_.root, sid, "2026-01-01T00:00:00.000Z", r);
    ASSERT_TRUE(s) << s.error().message;
  }

  std::optional<SearchContext> ctx(const std::string& sid, const std::string& mid,
                                   const std::string& query, Direction d) {
    auto r = session_search::context(db_, sid, mid, query, d);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : std::nullopt;
  }

  static std::vector<std::string> ids(const SearchContext& c) {
    std::vector<std::string> out;
    for (const auto& m : c.messages) out.push_back(m.id);
    return out;
  }
  static std::vector<std::string> range(const std::string& sid, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(id(sid, i));
    return out;
  }
};

TEST_F(SearchContextTest, WindowsByDirection) {
  make_session("s", 40, {3, 12, 20, 33});
  struct Case {
    int at;
    Direction dir;
    int from, to;
    bool before, after;
  } cases[] = {
      {20, Direction::kAround, 10, 31, true, true},  {5, Direction::kAround, 0, 16, false, true},
      {35, Direction::kAround, 25, 40, true, false}, {25, Direction::kBefore, 5, 25, true, true},
      {0, Direction::kBefore, 0, 0, false, true},    {10, Direction::kAfter, 11, 31, true, true},
      {39, Direction::kAfter, 40, 40, true, false},
  };
  for (const auto& c : cases) {
    auto got = ctx("s", id("s", c.at), "", c.dir);
    ASSERT_TRUE(got) << c.at;
    EXPECT_EQ(ids(*got), range("s", c.from, c.to)) << c.at;
    EXPECT_EQ(got->has_more_before, c.before) << c.at;
    EXPECT_EQ(got->has_more_after, c.after) << c.at;
    EXPECT_FALSE(got->previous_match_id) << c.at;  // empty query: no neighbours
    EXPECT_FALSE(got->next_match_id) << c.at;
  }
}

TEST_F(SearchContextTest, NeighbouringMatchesAreRelativeToTheMessage) {
  make_session("s", 40, {3, 12, 20, 33});
  add_session("other", "t", 1);
  add_message("other", "o1", 15, "user", "needle elsewhere");
  auto got = ctx("s", id("s", 20), "  NEEDLE ", Direction::kAround);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->previous_match_id, id("s", 12));
  EXPECT_EQ(got->next_match_id, id("s", 33));
  got = ctx("s", id("s", 3), "needle", Direction::kBefore);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->previous_match_id, std::nullopt);
  EXPECT_EQ(got->next_match_id, id("s", 12));
  got = ctx("s", id("s", 25), "needle", Direction::kAfter);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->previous_match_id, id("s", 20));
  EXPECT_EQ(got->next_match_id, id("s", 33));
}

TEST_F(SearchContextTest, ContentIsAnExcerptOfTheIndexText) {
  add_session("s", "t", 1);
  const std::string long_text = std::string(70000, 'a');
  append("s", txtest::msg("long", long_text), long_text, 1);
  const std::string focus_text = std::string(70000, 'b') + " the needle " + std::string(10, 'c');
  append("s", txtest::msg("focus", focus_text, "assistant"), focus_text, 2);
  transcripts::MessageRecord tool = txtest::msg("tool", "tool output", "tool");
  tool.tool_name = "Bash";
  append("s", tool, std::nullopt, 3);

  auto got = ctx("s", "focus", "needle", Direction::kAround);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 3u);
  EXPECT_EQ(got->messages[0].content, std::string(65536, 'a') + "\u2026");
  EXPECT_EQ(got->messages[0].role, "user");
  EXPECT_EQ(got->messages[0].created_at, "2026-01-02T03:04:05.678Z");
  // The requested message is cut around the query: 21845 characters before the match.
  const std::string& focus = got->messages[1].content;
  EXPECT_EQ(focus.rfind("\u2026", 0), 0u);
  EXPECT_NE(focus.find("the needle cccccccccc"), std::string::npos);
  EXPECT_EQ(text::char_count(focus), 1 + 21845 + 17u);
  EXPECT_EQ(got->messages[2].content, "");
  EXPECT_EQ(got->messages[2].tool_name, "Bash");

  const auto json = session_search::to_json(*got);
  EXPECT_FALSE(json["messages"][0].contains("toolName"));
  EXPECT_EQ(json["messages"][2]["toolName"], "Bash");
  EXPECT_EQ(json["previousMatchId"], nullptr);
  EXPECT_EQ(json["hasMoreBefore"], false);

  // Outside `around`, the requested message is shown from its start like every other one.
  got = ctx("s", "long", "needle", Direction::kAfter);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 2u);
  EXPECT_EQ(got->messages[0].content, std::string(65536, 'b') + "\u2026");
}

TEST_F(SearchContextTest, AnUpdatedMessageAppearsOnceInItsNewestForm) {
  add_session("s", "t", 1);
  append("s", txtest::msg("a", "first"), "first", 1);
  append("s", txtest::msg("b", "second draft", "assistant"), "second draft", 2);
  // The update of the last line is appended: "b" occupies two positions.
  auto updated =
      transcripts::update_message(db_.root, "s", txtest::msg("b", "second final", "assistant"));
  ASSERT_TRUE(updated && *updated);
  auto got = ctx("s", "a", "", Direction::kAround);
  ASSERT_TRUE(got);
  ASSERT_EQ(ids(*got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->messages[1].content, "second final");
  EXPECT_FALSE(got->has_more_after);
}

TEST_F(SearchContextTest, UnknownMessagesAnswerNone) {
  make_session("s", 3, {});
  add_session("gone", "t", 1, std::nullopt, /*deleted=*/true);
  add_message("gone", "gm", 1, "user", "x");
  add_message("s", "row-only", 10, "user", "indexed but not in the transcript");
  struct Case {
    std::string sid, mid;
  } cases[] = {{"s", "nope"}, {"other", id("s", 1)}, {"gone", "gm"}, {"s", "row-only"}};
  for (const auto& c : cases) {
    auto r = session_search::context(db_, c.sid, c.mid, "x", Direction::kAround);
    ASSERT_TRUE(r) << c.mid << ": " << r.error().message;
    EXPECT_FALSE(r->has_value()) << c.sid << "/" << c.mid;
  }
}

}  // namespace
