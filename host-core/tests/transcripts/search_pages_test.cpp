// session_search::search finds its page by walking sessions in page order; these tests hold its
// answers to those of the statement that counts every match of every session first (kept here as
// the reference), over a corpus where both of its plans run: a text the trigram index finds in
// few rows and one it finds in thousands. Also: a search on a read-only connection answers the
// same and sees one snapshot.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/messages.h"
#include "db/read_pool.h"
#include "search_fixture.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace {

using session_search::SearchPage;

// Every matching session counted first, then sorted and cut to the page; the messages of each
// hit read afterwards. `prefilter`: the trigram index restricts the counted messages where it
// cannot lose a match.
SearchPage reference_search(db::Connection& conn, std::string_view query, int64_t offset,
                            int64_t limit, bool prefilter) {
  const std::string_view needle = text::trim(query);
  SearchPage page;
  if (needle.empty()) return page;
  prefilter = prefilter && session_search::can_prefilter(needle);
  offset = std::max<int64_t>(offset, 0);
  limit = std::clamp<int64_t>(limit, 1, 500);
  std::string phrase = "\"";
  for (char c : needle) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += "\"";
  const std::string sql =
      std::string(
          "WITH matched AS (SELECT m.session_id, COUNT(*) AS count FROM messages m "
          "WHERE m.role IN ('user', 'assistant') AND tarn_search_contains(m.text, ?1) ") +
      (prefilter ? "AND m.mid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?2)"
                 : "AND ?2 IS NOT NULL") +
      " GROUP BY m.session_id) "
      "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, "
      "s.thinking_level, s.permission_mode, s.updated_at, s.created_at, "
      "p.name, COALESCE(matched.count, 0), "
      "(tarn_search_contains(s.title, ?1) OR tarn_search_contains(p.name, ?1) "
      "OR tarn_search_contains(p.path, ?1)) AS metadata_match, "
      "EXISTS (SELECT 1 FROM task_runs r WHERE r.session_id = s.id) AS scheduled_run "
      "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
      "LEFT JOIN matched ON matched.session_id = s.id "
      "WHERE s.deleted_at IS NULL AND (matched.count > 0 OR metadata_match) "
      "ORDER BY s.updated_at DESC, s.id ASC LIMIT ?4 OFFSET ?3";
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->bind_all(needle, phrase, offset, limit + 1));
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().message;
    if (!row || !*row) break;
    session_search::SessionMatch hit;
    hit.session = *sessions::summary_from_row(*st);
    hit.project_name = *st->get_opt_text(11);
    hit.message_count = *st->get_i64(12);
    hit.metadata_match = *st->get_bool(13);
    page.hits.push_back(std::move(hit));
  }
  if (static_cast<int64_t>(page.hits.size()) > limit) {
    page.hits.resize(static_cast<size_t>(limit));
    page.next_offset = offset + limit;
  }
  for (auto& hit : page.hits) {
    if (hit.message_count == 0) continue;
    auto m = conn.prepare(
        "SELECT id, role, created_at, text FROM messages WHERE session_id = ?1 "
        "AND role IN ('user', 'assistant') AND tarn_search_contains(text, ?2) "
        "ORDER BY created_at DESC, seq DESC, id ASC LIMIT 2");
    EXPECT_TRUE(m->bind_all(hit.session.id, needle));
    while (*m->step()) {
      hit.matches.push_back({*m->get_text(0), *m->get_text(1), db::ms_to_ts(*m->get_i64(2)),
                             session_search::sentence_excerpt(
                                 m->get_opt_text(3)->value_or(""), needle, 180)});
    }
  }
  return page;
}

// 100 sessions of 60 messages: "routine" in most user and assistant messages (several thousand
// rows of the index), "zephyrine" in a few, titles and project names that match some needles,
// deleted sessions, tool rows, rows without text, sessions of the same instant, and cased
// letters outside ASCII.
class SearchPages : public searchtest::SearchDb {
 protected:
  void SetUp() override {
    SearchDb::SetUp();
    ASSERT_TRUE(db_.conn.execute_batch("BEGIN"));
    const int64_t alpha = add_project("/work/routine-tools", "Alpha");
    const int64_t beta = add_project("/work/beta", "Zephyrine Beta");
    std::mt19937 rng(7);
    const char* words[] = {"parse", "the", "file", "again", "then", "a", "Straße", "İstanbul",
                           "ΣΟΦΙΑ", "plan", "run", "test", "fix", "of"};
    for (int s = 0; s < 100; ++s) {
      const std::string sid = "s" + std::to_string(s);
      const std::optional<int64_t> project =
          s % 7 == 0 ? std::optional<int64_t>(alpha)
                     : (s % 11 == 0 ? std::optional<int64_t>(beta) : std::nullopt);
      // Every fifth session shares its instant with the one before it.
      add_session(sid, s % 13 == 0 ? "Routine review" : "Session " + std::to_string(s),
                  1000 + (s - (s % 5 == 4 ? 1 : 0)) * 10, project, s % 17 == 3);
      for (int m = 0; m < 60; ++m) {
        const std::string role = m % 4 == 3 ? "tool" : (m % 2 ? "assistant" : "user");
        std::string text;
        for (int w = 0; w < 8; ++w) text += std::string(w ? " " : "") + words[rng() % 14];
        if (rng() % 10 < 9) text += " Then the ROUTINE ran.";
        if (rng() % 400 == 0) text += " Zephyrine broke it.";
        std::optional<std::string> stored = text;
        if (m % 9 == 8) stored.reset();
        add_message(sid, sid + "-" + std::to_string(m), m + 1, role, stored,
                    s * 100000 + m * 10 - (m % 6 == 5 ? 10 : 0));
      }
    }
    ASSERT_TRUE(db_.conn.execute_batch("COMMIT"));
  }
};

TEST_F(SearchPages, AnswersAsCountingEveryMatchFirstOnBothPlans) {
  // The corpus exercises both plans of the walk.
  auto dense = db::messages::count_fts_rows(db_.conn, "\"routine\"", db::messages::kDenseFtsRows);
  ASSERT_TRUE(dense);
  ASSERT_EQ(*dense, db::messages::kDenseFtsRows);
  auto sparse = db::messages::count_fts_rows(db_.conn, "\"zephyrine\"", 100000);
  ASSERT_TRUE(sparse);
  ASSERT_GT(*sparse, 0);
  ASSERT_LT(*sparse, db::messages::kDenseFtsRows);

  const char* needles[] = {"routine", "zephyrine", "ROUTINE ran", "e", "th", "zq", "plan fix",
                           "straße", "i\u0307stanbul", "σοφια", "beta", "review", "s4", "no such text"};
  const std::pair<int64_t, int64_t> pages[] = {{0, 30}, {0, 1}, {3, 5}, {0, 500}, {40, 10},
                                               {-5, 0}, {200, 30}};
  for (const char* needle : needles) {
    for (auto [offset, limit] : pages) {
      for (bool prefilter : {true, false}) {
        SCOPED_TRACE(std::string(needle) + " offset " + std::to_string(offset) + " limit " +
                     std::to_string(limit) + (prefilter ? " prefilter" : " scan"));
        const SearchPage want = reference_search(db_.conn, needle, offset, limit, prefilter);
        const SearchPage got = search(needle, offset, limit, prefilter);
        EXPECT_EQ(session_search::to_json(got).dump(), session_search::to_json(want).dump());
      }
    }
  }
}

TEST_F(SearchPages, ReadConnectionAnswersTheSameFromOneSnapshot) {
  auto pool = db::ReadPool::create(root_.path() / "tarn.sqlite");
  {
    auto lease = pool->lease();
    ASSERT_TRUE(lease) << lease.error().message;
    auto first = session_search::search(lease->conn(), "zephyrine", 0, 30);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(session_search::to_json(*first).dump(),
              session_search::to_json(search("zephyrine")).dump());
    // A session that matches from now on, and one that goes, both committed on the writer: the
    // open read still sees the database as it was.
    add_session("late", "zephyrine late", 999999);
    ASSERT_TRUE(db_.conn.execute("DELETE FROM sessions WHERE id = ?1", first->hits.at(0).session.id));
    auto again = session_search::search(lease->conn(), "zephyrine", 0, 30);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(session_search::to_json(*again).dump(), session_search::to_json(*first).dump());
    // The read connection refuses writes.
    EXPECT_FALSE(lease->conn().execute("DELETE FROM sessions"));
  }
  auto lease = pool->lease();
  ASSERT_TRUE(lease) << lease.error().message;
  auto fresh = session_search::search(lease->conn(), "zephyrine", 0, 30);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->hits.at(0).session.id, "late");
  EXPECT_EQ(session_search::to_json(*fresh).dump(),
            session_search::to_json(search("zephyrine")).dump());
}

}  // namespace
