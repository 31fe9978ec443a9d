// The message index on a real database: appends (transcript first, then one transaction),
// index rows, and message search on both of its paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/file_faults.h"
#include "fixture.h"
#include "json/writer.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "sessions/message_index.h"
#include "sessions/message_search.h"
#include "sessions/rows.h"
#include "timestamps.h"
#include "transcripts/read.h"

namespace sessions_test {
namespace {

class Index : public SessionDb {
 protected:
  // Indexes a record directly under the next free seq of the session (no transcript).
  void index(const std::string& session, const transcripts::MessageRecord& r,
             std::optional<std::string> text) {
    const int64_t seq = next_seq_[session]++;
    auto s = sessions::insert_index_row(db_.conn, session, seq, std::nullopt, r, text);
    ASSERT_TRUE(s) << error_of(s);
  }

  std::vector<std::string> hit_ids(const std::string& query, int64_t limit = 20) {
    auto hits = sessions::search_messages(db_.conn, query, limit);
    EXPECT_TRUE(hits) << error_of(hits);
    std::vector<std::string> ids;
    if (hits) {
      for (const auto& h : *hits) ids.push_back(h.message_id);
    }
    return ids;
  }

  std::map<std::string, int64_t> next_seq_;
};

TEST_F(Index, AppendsGetConsecutiveSeqAndMoveUpdatedAt) {
  add_session("s", "t", 1000);
  const int64_t before = db::now_ms();
  ASSERT_TRUE(sessions::append_record(db_, "s", "2025-05-05T00:00:00.000Z",
                                      text_record("m1", "user", "one"), "one", std::nullopt));
  const int64_t after_first = query_int("SELECT updated_at FROM sessions");
  EXPECT_GE(after_first, before);
  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET updated_at = 5"));
  ASSERT_TRUE(
      db_.conn.execute("INSERT INTO turns (id, session_id, started_at) VALUES ('t1','s',1)"));
  ASSERT_TRUE(sessions::append_record(db_, "s", "ignored", text_record("m2", "assistant", "two"),
                                      "two", std::string("t1")));
  EXPECT_GE(query_int("SELECT updated_at FROM sessions"), before);
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions"), 2);
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm2'"), 2);
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'm2'"), "t1");
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'm1'"), "<null>");

  // The transcript got its header (from the first append's creation time) and both lines.
  const std::string file = test_files::read(transcript("s"));
  EXPECT_EQ(
      file.substr(0, file.find('\n')),
      R"({"type":"session","schema":1,"sessionId":"s","createdAt":"2025-05-05T00:00:00.000Z"})");
  auto read = transcripts::read_transcript(root_.path(), "s");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, "m2");
}

// A failure after the line was written takes the line back: an append answered with an error
// leaves nothing a later read or index repair could find.
TEST_F(Index, MissingSessionFailsAndTakesItsLineBack) {
  auto s = sessions::append_record(db_, "ghost", "2025-01-01T00:00:00.000Z",
                                   text_record("g1", "user", "boo"), "boo", std::nullopt);
  EXPECT_EQ(error_of(s), "session not found: ghost");
  EXPECT_FALSE(std::filesystem::exists(transcript("ghost"))) << "made by the append, removed";
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Index, FailedIndexInsertRollsBackTheNumber) {
  add_session("a");
  add_session("b", "t", 777);
  ASSERT_TRUE(
      sessions::append_record(db_, "a", "c", text_record("dup", "user", "x"), "x", std::nullopt));
  auto s =
      sessions::append_record(db_, "b", "c", text_record("dup", "user", "y"), "y", std::nullopt);
  EXPECT_EQ(error_of(s), "UNIQUE constraint failed: messages.id");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 'b'"), 0);
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 'b'"), 777);
  EXPECT_FALSE(std::filesystem::exists(transcript("b"))) << "the line is taken back";
  // A missing turn row is refused by the foreign key, also rolled back.
  auto no_turn = sessions::append_record(db_, "b", "c", text_record("n1", "user", "z"), "z",
                                         std::string("no-such-turn"));
  EXPECT_EQ(error_of(no_turn), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 'b'"), 0);
  EXPECT_FALSE(std::filesystem::exists(transcript("b")));
}

TEST_F(Index, TheRowCommitsOnlyOnceTheTranscriptLineIsOnTheDevice) {
  add_session("s", "t", 777);
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO, "s.jsonl");
  auto failed = sessions::append_record(db_, "s", "2025-01-01T00:00:00.000Z",
                                        text_record("m1", "user", "one"), "one", std::nullopt);
  faults.heal();
  const std::string path = transcript("s").string();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "append transcript " + path);
  ASSERT_FALSE(failed.error().causes.empty());
  EXPECT_EQ(failed.error().causes[0], "flush " + path);
  // Nothing of the row, its number or its full-text entry was committed.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 0);
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 's'"), 777);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'one'"), 0);

  // With the device working again the next append is indexed and synced once.
  const int syncs = faults.count(platform::FileOp::kSync);
  ASSERT_TRUE(sessions::append_record(db_, "s", "ignored", text_record("m2", "user", "two"), "two",
                                      std::nullopt));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), syncs + 1);
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm2'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'two'"), 1);
}

// Holds the fsync of one transcript until released (or ten seconds pass), so a test can act
// while an append waits for it.
class HeldSync : public platform::FileFaults {
 public:
  explicit HeldSync(std::string file) : file_(std::move(file)) {}
  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    if (op != platform::FileOp::kSync || path.filename() != file_) return 0;
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return released_; });
    return 0;
  }
  // Whether the held fsync has begun, waiting up to ten seconds for it.
  bool wait_entered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool entered_ = false;
  platform::ScopedFileFaults scope_{*this};  // last: installed once the rest is ready
};

// Watches the fsync of one transcript: which thread runs it, and whether the database's log
// grows while it is under way (the row's pages written ahead, uncommitted).
class WatchedSync : public platform::FileFaults {
 public:
  WatchedSync(std::string file, std::filesystem::path wal) : file_(std::move(file)), wal_(wal) {}
  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    if (op != platform::FileOp::kSync || path.filename() != file_) return 0;
    thread = std::this_thread::get_id();
    // The row is made on another thread meanwhile; give it up to ten seconds to reach the log.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wal_size() <= wal_before && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    wal_during_sync = wal_size();
    return 0;
  }
  uintmax_t wal_size() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(wal_, ec);
    return ec ? 0 : n;
  }

  uintmax_t wal_before = 0;
  uintmax_t wal_during_sync = 0;
  std::thread::id thread;

 private:
  std::string file_;
  std::filesystem::path wal_;
  platform::ScopedFileFaults scope_{*this};  // last: installed once the rest is ready
};

TEST_F(Index, TheRowIsWrittenAheadWhileTheCallerForcesTheLine) {
  add_session("s", "t", 777);
  WatchedSync watched("s.jsonl", root_.path() / "tarn.sqlite-wal");
  watched.wal_before = watched.wal_size();
  ASSERT_TRUE(sessions::append_record(db_, "s", "2025-01-01T00:00:00.000Z",
                                      text_record("m1", "user", "one"), "one", std::nullopt));
  EXPECT_EQ(watched.thread, std::this_thread::get_id()) << "the line is forced by the caller";
  EXPECT_GT(watched.wal_during_sync, watched.wal_before) << "the row waited for the line";
  EXPECT_GT(watched.wal_size(), watched.wal_during_sync) << "the commit frame comes after";
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'one'"), 1);
}

TEST_F(Index, ATransactionThatCannotBeginWritesNothing) {
  add_session("s", "t", 777);
  auto outer = db_.conn.transaction();  // a second BEGIN on the connection is refused
  ASSERT_TRUE(outer);
  auto s = sessions::append_record(db_, "s", "2025-01-01T00:00:00.000Z",
                                   text_record("m1", "user", "one"), "one", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_NE(error_of(s).find("within a transaction"), std::string::npos) << error_of(s);
  ASSERT_TRUE(outer->rollback());
  EXPECT_FALSE(std::filesystem::exists(transcript("s"))) << "no row, no line";
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 0);
}

TEST_F(Index, ARequestEndedWhileTheLineIsForcedCommitsNothing) {
  // The request ended before the append began, or while its line was being forced.
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "ended during the fsync" : "ended before");
    const std::string id = during ? "b" : "a";
    add_session(id, "t", 777);
    HeldSync held(id + ".jsonl");
    auto ctx = runtime::RequestCtx::make();
    if (!during) {
      ctx->cancel();
      held.release();
    }
    std::thread ender([&] {
      if (!during) return;
      EXPECT_TRUE(held.wait_entered());
      ctx->cancel();
      held.release();
    });
    {
      runtime::CtxScope scope(ctx);
      EXPECT_THROW(
          (void)sessions::append_record(db_, id, "2025-01-01T00:00:00.000Z",
                                        text_record(id + "1", "user", "one"), "one", std::nullopt),
          runtime::Cancelled);
    }
    ender.join();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'one'"), 0);
  }
  // The lines are taken back with their rows; the next append is indexed.
  ASSERT_TRUE(sessions::append_record(db_, "b", "ignored", text_record("b2", "user", "two"), "two",
                                      std::nullopt));
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'b2'"), 1);
  auto read = transcripts::read_transcript(root_.path(), "b");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].id, "b2");
}

TEST_F(Index, IndexRowColumns) {
  add_session("s");
  struct Case {
    std::string id;
    std::string role;
    std::optional<std::string> meta;
    int streaming;
  };
  const std::vector<Case> cases = {
      {"a1", "assistant", R"({"status":"streaming"})", 1},
      {"a2", "assistant", R"({"status":"complete"})", 0},
      {"a3", "assistant", std::nullopt, 0},
      {"a4", "assistant", R"(["streaming"])", 0},
      {"u1", "user", R"({"status":"streaming"})", 0},
  };
  for (const auto& c : cases) {
    auto r = text_record(c.id, c.role, "x", "2026-01-02T03:04:05.678Z");
    if (c.meta) r.meta = J(*c.meta);
    index("s", r, "x");
    EXPECT_EQ(query_int("SELECT streaming FROM messages WHERE id = '" + c.id + "'"), c.streaming)
        << c.id;
  }
  auto tool = tool_record("t1", "Bash", "call");
  tool.is_error = true;
  index("s", tool, std::nullopt);
  EXPECT_EQ(query_text("SELECT tool_name || is_error || COALESCE(text, 'none') FROM messages "
                       "WHERE id = 't1'"),
            "Bash1none");
  EXPECT_EQ(query_int("SELECT created_at FROM messages WHERE id = 'a1'"), 1767323045678);
  // The same (session, seq) again is refused by the table.
  auto again = sessions::insert_index_row(db_.conn, "s", 0, std::nullopt,
                                          text_record("other", "user", "x"), "x");
  EXPECT_EQ(error_of(again), "UNIQUE constraint failed: messages.session_id, messages.seq");

  auto mine = sessions::message_indexed(db_.conn, "s", "a1");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(*mine);
  add_session("s2");
  EXPECT_FALSE(*sessions::message_indexed(db_.conn, "s2", "a1"));
  EXPECT_FALSE(*sessions::message_indexed(db_.conn, "s", "zzz"));
}

TEST(IndexHelpers, RecordsAndTextsAndNamespacedIds) {
  sessions::UiMessage user, tool;
  user.id = "u";
  user.role = "user";
  user.content = "hello";
  tool.id = "t";
  tool.role = "tool";
  tool.content = "out";
  auto both = sessions::records_and_texts({user, tool});
  ASSERT_EQ(both.records.size(), 2u);
  ASSERT_EQ(both.texts.size(), 2u);
  EXPECT_EQ(both.records[1].id, "t");
  EXPECT_EQ(both.texts[0], "hello");
  EXPECT_FALSE(both.texts[1]);
  EXPECT_EQ(sessions::namespaced_message_id("s1", "m1"), "s1:m1");
}

class Search : public Index {
 protected:
  void SetUp() override {
    Index::SetUp();
    add_session("s1", "First");
    add_session("s2", "Second");
    int64_t t = 1000;
    auto at = [&t] { return db::ms_to_ts(t += 1000); };
    texts_ = {
        {"pct", "user", "cut 50% off today"},
        {"under", "assistant", "snake_case name"},
        {"plain", "user", "five hundred items, 500 of them"},
        {"quote", "assistant", R"(they say "hi" to you)"},
        {"slash", "user", R"(path a\%b here)"},
        {"cjk", "user", "我们开始新对话吧"},
        {"cjk2", "user", "别的对话"},
        {"images", "user", ""},
    };
    for (const auto& [id, role, text] : texts_) {
      auto r = text_record(id, role, text, at());
      index(id == "cjk2" ? "s2" : "s1", r,
            text.empty() ? std::nullopt : std::optional<std::string>(text));
    }
    // A tool result holding every word above is never searchable.
    auto tool = tool_record("tool", "Bash", "c", "50% snake_case \"hi\" 对话 hundred");
    tool.created_at = at();
    index("s1", tool, std::nullopt);
  }

  std::vector<std::tuple<std::string, std::string, std::string>> texts_;
};

TEST_F(Search, BothPathsMatchLiterally) {
  using V = std::vector<std::string>;
  // One or two characters: LIKE, with the wildcards and the escape character escaped.
  EXPECT_EQ(hit_ids("%"), V({"slash", "pct"}));
  EXPECT_EQ(hit_ids("_"), V({"under"}));
  EXPECT_EQ(hit_ids("\\%"), V({"slash"}));
  EXPECT_EQ(hit_ids("i\""), V({"quote"}));
  EXPECT_EQ(hit_ids("对话"), V({"cjk2", "cjk"}));  // newest first
  EXPECT_EQ(hit_ids(" 50 "), V({"plain", "pct"}));
  // Three or more: one full-text phrase, quotes doubled.
  EXPECT_EQ(hit_ids("50%"), V({"pct"}));
  EXPECT_EQ(hit_ids(R"(say "hi")"), V({"quote"}));
  EXPECT_EQ(hit_ids("\"hi\""), V({"quote"}));
  EXPECT_EQ(hit_ids("新对话"), V({"cjk"}));
  EXPECT_EQ(hit_ids("SNAKE_CASE"), V({"under"}));
  EXPECT_EQ(hit_ids("hundred"), V({"plain"}));
  EXPECT_EQ(hit_ids("a OR b"), V());
  EXPECT_EQ(hit_ids("five*"), V());
  // Blank queries run nothing.
  EXPECT_EQ(hit_ids(" \t "), V());
}

TEST_F(Search, HitsCarryTheSessionAndASnippet) {
  auto hits = sessions::search_messages(db_.conn, "snake", 20);
  ASSERT_TRUE(hits) << error_of(hits);
  ASSERT_EQ(hits->size(), 1u);
  const auto& h = (*hits)[0];
  EXPECT_EQ(h.session_id, "s1");
  EXPECT_EQ(h.session_title, "First");
  EXPECT_EQ(h.role, "assistant");
  EXPECT_EQ(h.snippet, "snake_case name");
  EXPECT_EQ(h.created_at, "1970-01-01T00:00:03.000Z");
  EXPECT_EQ(json::to_compact(sessions::to_json(h)),
            R"({"createdAt":"1970-01-01T00:00:03.000Z","messageId":"under","role":"assistant",)"
            R"("sessionId":"s1","sessionTitle":"First","snippet":"snake_case name"})");

  // Long texts: the full-text snippet is cut to 16 tokens with "…"; the scan shows 160 characters.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "w" + std::to_string(i) + " ";
  long_text += "needle";
  for (int i = 0; i < 200; ++i) long_text += " z" + std::to_string(i);
  index("s2", text_record("long", "user", long_text, "2030-01-01T00:00:00.000Z"), long_text);
  auto fts = sessions::search_messages(db_.conn, "needle", 5);
  ASSERT_TRUE(fts && fts->size() == 1u);
  EXPECT_NE((*fts)[0].snippet.find("needle"), std::string::npos);
  EXPECT_EQ((*fts)[0].snippet.rfind("…", 0), 0u) << (*fts)[0].snippet;
  EXPECT_LT((*fts)[0].snippet.size(), 100u);
  auto like = sessions::search_messages(db_.conn, "w1", 1);
  ASSERT_TRUE(like && like->size() == 1u);
  EXPECT_EQ((*like)[0].message_id, "long");
  EXPECT_EQ((*like)[0].snippet, long_text.substr(0, 160));
}

TEST_F(Search, LimitsAreClamped) {
  for (int i = 0; i < 120; ++i) {
    index("s2",
          text_record("many" + std::to_string(i), "user", "common text", db::ms_to_ts(100000 + i)),
          "common text");
  }
  EXPECT_EQ(hit_ids("common", 0).size(), 1u);
  EXPECT_EQ(hit_ids("common", -5).size(), 1u);
  EXPECT_EQ(hit_ids("common", 500).size(), 100u);
  EXPECT_EQ(hit_ids("co", 500).size(), 100u);
  EXPECT_EQ(hit_ids("common", 20).front(), "many119");
}

// A text the index holds in thousands of rows is found by walking the messages newest first;
// the answer is the one of collecting every match and sorting it (the statement kept here), for
// texts in any case, texts with characters the index folds beyond ASCII, and queries the walk
// leaves to the other plan.
TEST_F(Search, DenseTextsAnswerAsCollectingEveryMatch) {
  ASSERT_TRUE(db_.conn.execute_batch("BEGIN"));
  const char* variants[] = {"the Routine ran", "ROUTINE", "rout ine", "no match here",
                            "\u212Aelvin routine", "routinE\u017F", "ro\u0301utine",
                            "x routine y routine"};
  // "routine" is in 5,000 rows: the walk's plan.
  for (int i = 0; i < 8000; ++i) {
    const std::string text = std::string(variants[i % 8]) + " " + std::to_string(i);
    // Creation times out of insertion order, and some equal.
    const int64_t at = 5000000 + (i * 7919) % 8000 * 10 - (i % 13 == 0 ? 10 : 0);
    index(i % 3 ? "s1" : "s2",
          text_record("d" + std::to_string(i), i % 2 ? "user" : "assistant", text, db::ms_to_ts(at)),
          text);
  }
  ASSERT_TRUE(db_.conn.execute_batch("COMMIT"));
  auto collected = [&](const std::string& phrase, int64_t limit) {
    auto st = db_.conn.prepare(
        "WITH hits AS (SELECT m.id, m.mid, m.created_at FROM messages_fts "
        "JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
        "WHERE messages_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT ?2) "
        "SELECT hits.id, (SELECT snippet(messages_fts, 0, '', '', '…', 16) FROM messages_fts "
        "WHERE messages_fts MATCH ?1 AND messages_fts.rowid = hits.mid) FROM hits");
    EXPECT_TRUE(st && st->bind_all(phrase, limit));
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->get_text(0) + " " + *st->get_text(1));
    return out;
  };
  for (const char* query : {"routine", "ROUTINE", "Routine ran", "ine ran", "\u212Aelvin",
                            "kelvin", "routines", "utine 1"}) {
    for (int64_t limit : {1, 20, 100}) {
      SCOPED_TRACE(std::string(query) + " " + std::to_string(limit));
      auto hits = sessions::search_messages(db_.conn, query, limit);
      ASSERT_TRUE(hits) << error_of(hits);
      std::vector<std::string> got;
      for (const auto& h : *hits) got.push_back(h.message_id + " " + h.snippet);
      std::string phrase = "\"";
      for (char c : std::string(query)) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
      EXPECT_EQ(got, collected(phrase + "\"", limit));
    }
  }
}

}  // namespace
}  // namespace sessions_test
