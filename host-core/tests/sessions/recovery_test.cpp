// Index repair and orphaned sessions on a real database and real transcript files: the restore
// of a session row from its transcript (titles, ids owned elsewhere, times), the orphan sweep
// that AppState::open runs, the rebuild of one session's index, and the two streaming
// predicates.
#include "sessions/recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "fixture.h"
#include "json/reader.h"
#include "app/state.h"
#include "sessions/message_index.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace sessions_test {
namespace {

class Recovery : public SessionDb {
 protected:
  void line(const std::string& session, const transcripts::MessageRecord& r,
            const std::string& created = "2025-01-01T00:00:00.000Z") {
    auto s = transcripts::append_message(root_.path(), session, created, r);
    ASSERT_TRUE(s) << error_of(s);
  }
  bool restore(const std::string& session) {
    auto r = sessions::restore_orphaned_session(db_, session);
    EXPECT_TRUE(r) << error_of(r);
    return r && *r;
  }
  std::vector<std::string> lines_of(const std::string& session) {
    auto r = transcripts::read_transcript(root_.path(), session);
    EXPECT_TRUE(r) << error_of(r);
    std::vector<std::string> out;
    for (const auto& m : r ? *r : std::vector<transcripts::MessageRecord>{}) {
      out.push_back(m.id + ":" + m.blocks[0].value("text", ""));
    }
    return out;
  }
  std::vector<std::string> index_ids(const std::string& session) {
    std::vector<std::string> out;
    auto st = db_.conn.prepare("SELECT id FROM messages WHERE session_id = ?1 ORDER BY seq");
    EXPECT_TRUE(st && st->bind(1, session));
    while (st && *st->step()) out.emplace_back(st->column_text(0));
    return out;
  }
};

transcripts::MessageRecord user(const std::string& id, const std::string& text,
                                const std::string& at = "2026-01-01T00:00:00.000Z") {
  return text_record(id, "user", text, at);
}

TEST_F(Recovery, RestoreBuildsTheRowAndIndexFromTheTranscript) {
  line("s", user("m1", "hello", "2026-02-01T10:00:00.000Z"));
  line("s", text_record("m2", "assistant", "hi", "2026-02-01T10:00:05.000Z"));
  line("s", text_record("m2", "assistant", "hi there", "2026-02-01T10:00:06.000Z"));  // update
  line("s", tool_record("m3", "Bash", "c1"));
  ASSERT_TRUE(restore("s"));

  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 's'"), "hello");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 3);
  EXPECT_EQ(query_text("SELECT thinking_level || ',' || permission_mode || ',' || mode FROM "
                       "sessions WHERE id = 's'"),
            "off,inherit,agent");
  EXPECT_EQ(query_int("SELECT created_at FROM sessions"), db::ts_to_ms("2026-02-01T10:00:00.000Z"));
  // The last message by position (the deduplicated m3, created 2026-01-01), not by time.
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions"), db::ts_to_ms("2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(index_ids("s"), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm1'"), 0);
  EXPECT_EQ(query_text("SELECT text FROM messages WHERE id = 'm2'"), "hi there");
  EXPECT_EQ(query_text("SELECT text FROM messages WHERE id = 'm3'"), "<null>");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE turn_id IS NOT NULL"), 0);

  // A second restore finds the row and does nothing; no transcript gives false too.
  EXPECT_FALSE(restore("s"));
  EXPECT_FALSE(restore("absent"));
  auto bad = sessions::restore_orphaned_session(db_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid session id: ", 0), 0u) << bad.error().message;
}

TEST_F(Recovery, RestoreTitles) {
  const std::string hundred(100, 'x');
  struct Case {
    std::vector<transcripts::MessageRecord> lines;
    std::string title;
  } cases[] = {
      {{user("a1", "  two \n\t  words  ")}, "two words"},
      {{user("b1", hundred)}, std::string(48, 'x')},
      {{user("c1", std::string(47, 'y') + "é" + "zz")}, std::string(47, 'y') + "é"},
      {{tool_record("d1", "Bash", "c"), user("d2", "later")}, "later"},
      {{text_record("e1", "assistant", "no user")}, "Recovered session"},
      {{text_record("f1", "User", "wrong case")}, "Recovered session"},
      {{user("g1", " \n ")}, "Recovered session"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    for (const auto& r : c.lines) {
      auto copy = r;
      copy.id = id + "-" + r.id;
      line(id, copy);
    }
    ASSERT_TRUE(restore(id)) << id;
    EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = '" + id + "'"), c.title) << id;
  }
  // A user message without any text block has no index text.
  transcripts::MessageRecord bare = user("h1", "");
  bare.blocks = json::Value::array();
  line("h", bare);
  line("h", user("h2", "second user"));
  ASSERT_TRUE(restore("h"));
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'h'"), "Recovered session");
}

TEST_F(Recovery, AnEmptyTranscriptGivesAnEmptyRecoveredSession) {
  // Only the header line (written with the first compaction) and a compaction.
  transcripts::CompactionRecord c;
  c.id = "c1";
  c.summary = "sum";
  c.through_message_id = "m0";
  c.created_at = "2020-01-01T00:00:00.000Z";
  ASSERT_TRUE(transcripts::append_compaction(root_.path(), "e", "2020-01-01T00:00:00.000Z", c));
  const int64_t before = db::now_ms();
  ASSERT_TRUE(restore("e"));
  EXPECT_EQ(query_text("SELECT title FROM sessions"), "Recovered session");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions"), 0);
  EXPECT_GE(query_int("SELECT created_at FROM sessions"), before);
  EXPECT_EQ(query_int("SELECT created_at = updated_at FROM sessions"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Recovery, IdsIndexedUnderAnotherSessionGetTheSessionPrefix) {
  add_session("other");
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "other", 1, std::nullopt, user("m1", "x"), "x"));
  line("s", user("m1", "taken"));
  line("s", user("m2", "free"));
  transcripts::CompactionRecord c;
  c.id = "c1";
  c.summary = "sum";
  c.through_message_id = "m1";
  c.created_at = "2026-01-01T00:00:00.000Z";
  ASSERT_TRUE(transcripts::append_compaction(root_.path(), "s", "ignored", c));
  ASSERT_TRUE(restore("s"));
  EXPECT_EQ(index_ids("s"), (std::vector<std::string>{"s:m1", "m2"}));
  EXPECT_EQ(query_text("SELECT session_id FROM messages WHERE id = 'm1'"), "other");
  auto read = transcripts::read_transcript_window(root_.path(), "s");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].id, "s:m1");
  EXPECT_EQ(read->messages[1].id, "m2");
  ASSERT_EQ(read->compactions.size(), 1u);
  EXPECT_EQ(read->compactions[0].through_message_id, "m1");  // references are left as they were
  // The rewritten header carries the first message's time.
  EXPECT_NE(test_files::read(transcript("s")).find("\"createdAt\":\"2026-01-01T00:00:00.000Z\""),
            std::string::npos);
}

// Renaming ids replaces the transcript with the records read, which leave its damaged lines
// out: those stay in the earlier transcript, kept aside whole, and a restore that fails puts the
// transcript back as it was.
TEST_F(Recovery, ARestoreThatRenamesIdsKeepsDamagedLinesAsideAndIsUndoneWhenItFails) {
  add_session("other");
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "other", 1, std::nullopt, user("m1", "x"), "x"));
  line("s", user("m1", "taken"));
  {
    std::ofstream out(transcript("s"), std::ios::app | std::ios::binary);
    out << "{\"type\":\"message\",\"id\":\"bad\",\"role\":\"user\",\"blocks\":[{\"type\":\"text\","
           "\"text\":\"caf\xe9\"}],\"createdAt\":\"2026-01-01T00:00:00.000Z\"}\n";
  }
  line("s", user("m2", "free"));
  const std::string before = test_files::read(transcript("s"));
  auto aside = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(root_.path() / "sessions")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("s.jsonl.")) found.push_back(e.path());
    }
    return found;
  };

  sqlite3_commit_hook(db_.conn.handle(), [](void*) { return 1; }, nullptr);  // commits fail
  auto failed = sessions::restore_orphaned_session(db_, "s");
  sqlite3_commit_hook(db_.conn.handle(), nullptr, nullptr);
  EXPECT_FALSE(failed);
  EXPECT_EQ(test_files::read(transcript("s")), before);
  EXPECT_EQ(aside(), std::vector<std::filesystem::path>{});
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 's'"), 0);

  ASSERT_TRUE(restore("s"));
  EXPECT_EQ(index_ids("s"), (std::vector<std::string>{"s:m1", "m2"}));
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 2);
  EXPECT_EQ(test_files::read(transcript("s")).find("\"bad\""), std::string::npos);
  const auto kept = aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("s.jsonl.unreadable-lines-")) << kept[0];
  EXPECT_EQ(test_files::read(kept[0]), before);
}

TEST(RecoveryAtStartup, AppStateOpenRestoresOrphansOnceAndIgnoresRevisionFiles) {
  test_files::TempDir tmp("velt-orphans");
  const auto root = tmp.path();
  for (const char* id : {"a", "b", "c"}) sessions::invalidate_transcript_layout(id);
  {
    auto st = state::AppState::open(root);  // creates the database
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(st->db.conn.execute(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('owner', 't', 1, 1)"));
    ASSERT_TRUE(sessions::insert_index_row(st->db.conn, "owner", 1, std::nullopt,
                                           text_record("dup", "user", "x"), "x"));
  }
  ASSERT_TRUE(transcripts::append_message(root, "a", "2026-01-01T00:00:00.000Z",
                                          text_record("dup", "user", "from a")));
  ASSERT_TRUE(transcripts::append_message(root, "b", "2026-01-01T00:00:00.000Z",
                                          text_record("b1", "user", "from b")));
  // A revisions file is no transcript, even though its name ends in ".jsonl".
  test_files::write(root / "sessions" / "c.revisions.jsonl", "{\"type\":\"revision\"}\n");
  for (int run = 0; run < 2; ++run) {
    auto st = state::AppState::open(root);
    ASSERT_TRUE(st) << st.error().message;
    auto again = sessions::recover_orphaned_sessions(st->db);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u) << "open already restored everything";
    EXPECT_EQ(*st->db.conn.query_i64("SELECT COUNT(*) FROM sessions"), 3);
    EXPECT_EQ(*st->db.conn.query_i64("SELECT COUNT(*) FROM sessions WHERE id = 'c' OR id = "
                                     "'c.revisions'"),
              0);
    EXPECT_EQ(*st->db.conn.query_i64("SELECT COUNT(*) FROM messages WHERE id = 'a:dup' AND "
                                     "session_id = 'a'"),
              1);
    EXPECT_EQ(*st->db.conn.query_i64("SELECT COUNT(*) FROM messages WHERE session_id = 'b'"), 1);
  }
}

TEST_F(Recovery, TheSweepCountsRestoredSessionsAndSkipsOneThatFails) {
  line("a", user("a1", "one"));
  line("b", user("b1", "two"));
  // A transcript that cannot be read (a folder where the file should be).
  std::filesystem::create_directories(transcript("c"));
  auto n = sessions::recover_orphaned_sessions(db_);
  ASSERT_TRUE(n) << error_of(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 'c'"), 0);
  auto again = sessions::recover_orphaned_sessions(db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

class Repair : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    add_session("s");
    add_session("other");
    ASSERT_TRUE(db_.conn.execute("INSERT INTO turns (id, session_id, started_at) VALUES "
                                 "('own', 's', 1), ('foreign', 'other', 1)"));
  }
};

TEST_F(Repair, RebuildsTheWholeIndexKeepingOnlyThisSessionsTurnLinks) {
  line("s", user("m1", "one"));
  line("s", text_record("m2", "assistant", "two"));
  line("s", user("m3", "three"));
  // Index rows as an earlier run left them: m2 never indexed; m1 linked to this session's turn,
  // m3 to another session's turn.
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", 7, std::string("own"), user("m1", "one"),
                                         "one"));
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", 9, std::string("foreign"),
                                         user("m3", "three"), "three"));
  auto updated = text_record("m2", "assistant", "two, final");
  auto r = sessions::repair_unindexed_transcript_message(db_, "s", updated);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(index_ids("s"), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(query_text("SELECT group_concat(seq) FROM (SELECT seq FROM messages WHERE "
                       "session_id = 's' ORDER BY seq)"),
            "0,1,2");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 3);
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'm1'"), "own");
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'm3'"), "<null>");
  EXPECT_EQ(query_text("SELECT text FROM messages WHERE id = 'm2'"), "two, final");
  auto read = transcripts::read_transcript(root_.path(), "s");
  ASSERT_TRUE(read);
  EXPECT_EQ(sessions::dedupe_records(*read)[1], updated);
}

TEST_F(Repair, AMessageTheTranscriptDoesNotHoldChangesNothing) {
  line("s", user("m1", "one"));
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", 5, std::string("own"), user("m1", "one"),
                                         "one"));
  const std::string before = test_files::read(transcript("s"));
  auto r = sessions::repair_unindexed_transcript_message(db_, "s", user("nope", "x"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'm1'"), 5);
  EXPECT_EQ(test_files::read(transcript("s")), before);
}

TEST_F(Repair, AVanishedRowRollsTheRebuildBack) {
  // The index rows reference their session, so the rebuild of a session without a row fails
  // at its first insert and leaves nothing behind; the transcript's new version stays.
  line("ghost", user("g1", "x"));
  auto r = sessions::repair_unindexed_transcript_message(db_, "ghost", user("g1", "changed"));
  ASSERT_FALSE(r);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(lines_of("ghost").back(), "g1:changed");
}

TEST_F(Recovery, StreamingPredicates) {
  add_session("s");
  transcripts::MessageRecord streaming = text_record("a1", "assistant", "par");
  streaming.meta = J(R"({"status":"streaming"})");
  transcripts::MessageRecord plain = text_record("a2", "assistant", "done");
  transcripts::MessageRecord user_streaming = user("u1", "x");
  user_streaming.meta = J(R"({"status":"streaming"})");
  line("s", streaming);
  line("s", plain);
  line("s", user_streaming);
  int64_t seq = 1;
  for (const auto* r : {&streaming, &plain, &user_streaming}) {
    ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", seq++, std::nullopt, *r, "t"));
  }
  auto indexed = [&](const std::string& id) {
    auto v = sessions::streaming_assistant_indexed(db_, "s", id);
    EXPECT_TRUE(v) << error_of(v);
    return v && *v;
  };
  auto in_transcript = [&](const std::string& id) {
    auto v = sessions::streaming_assistant_in_transcript(db_, "s", id);
    EXPECT_TRUE(v) << error_of(v);
    return v && *v;
  };
  // From the column.
  EXPECT_TRUE(indexed("a1"));
  EXPECT_FALSE(indexed("a2"));
  EXPECT_FALSE(indexed("u1"));
  ASSERT_TRUE(db_.conn.execute("UPDATE messages SET streaming = 1 WHERE id = 'u1'"));
  EXPECT_FALSE(indexed("u1")) << "only an assistant row streams";
  // NULL: answered from the transcript.
  ASSERT_TRUE(db_.conn.execute("UPDATE messages SET streaming = NULL"));
  EXPECT_TRUE(indexed("a1"));
  EXPECT_FALSE(indexed("a2"));
  EXPECT_FALSE(indexed("u1"));
  // Absent from the index: false even though the transcript shows it streaming.
  transcripts::MessageRecord unindexed = streaming;
  unindexed.id = "a3";
  line("s", unindexed);
  EXPECT_TRUE(in_transcript("a3"));
  EXPECT_FALSE(indexed("a3"));
  // The newest line decides: a1 made final by a later line.
  line("s", text_record("a1", "assistant", "final"));
  EXPECT_FALSE(in_transcript("a1"));
  EXPECT_FALSE(in_transcript("missing"));
}

TEST_F(Recovery, TheTranscriptIsSearchedBackwardsAcrossWindows) {
  add_session("s");
  transcripts::MessageRecord early = text_record("first", "assistant", "x");
  early.meta = J(R"({"status":"streaming"})");
  line("s", early);
  for (int i = 0; i < 150; ++i) line("s", user("u" + std::to_string(i), "filler"));
  EXPECT_TRUE(*sessions::streaming_assistant_in_transcript(db_, "s", "first"));
  EXPECT_FALSE(*sessions::streaming_assistant_in_transcript(db_, "s", "u0"));
}

}  // namespace
}  // namespace sessions_test
