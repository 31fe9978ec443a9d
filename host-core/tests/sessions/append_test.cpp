// Appending messages and compactions on a real database and real transcript files: repeats,
// streamed placeholders made final, namespaced ids, turn references, missing rows, the index
// repair after a dropped turn id, and the in-flight checkpoint kept in step.
#include "sessions/append.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/log_capture.h"
#include "fixture.h"
#include "sessions/message_index.h"
#include "sessions/revisions.h"
#include "sessions/truncate.h"
#include "timestamps.h"
#include "transcripts/read.h"
#include "transcripts/side_files.h"

namespace sessions_test {
namespace {

class Append : public SessionDb {
 protected:
  void SetUp() override {
    SessionDb::SetUp();
    add_session("s");
    add_session("other");
    ASSERT_TRUE(db_.conn.execute("INSERT INTO turns (id, session_id, started_at) VALUES "
                                 "('t-s', 's', 1), ('t-other', 'other', 1)"));
  }
  void append(const std::string& session, const sessions::UiMessage& m,
              std::optional<std::string> turn = std::nullopt) {
    auto s = sessions::append_message(db_, session, m, turn);
    ASSERT_TRUE(s) << error_of(s);
  }
  // Transcript message lines as "id:text" (all of them, repeats included).
  std::vector<std::string> lines(const std::string& session) {
    auto r = transcripts::read_transcript(root_.path(), session);
    EXPECT_TRUE(r) << error_of(r);
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& m : *r) {
      std::string text;
      for (const auto& b : m.blocks) {
        if (b.value("type", "") == "text") text += b.value("text", "");
      }
      out.push_back(m.id + ":" + text);
    }
    return out;
  }
  int64_t rows(const std::string& where) {
    return query_int("SELECT COUNT(*) FROM messages WHERE " + where);
  }
  bool has_checkpoint(const std::string& session) {
    return std::filesystem::exists(root_.path() / "sessions" / (session + ".inflight.json"));
  }
};

TEST_F(Append, RepeatsAreAcceptedAndChangeNothing) {
  struct Case {
    std::string name;
    sessions::UiMessage first, second;
  } cases[] = {
      {"user twice", ui("u1", "user", "hi"), ui("u1", "user", "hi")},
      {"user changed", ui("u2", "user", "hi"), ui("u2", "user", "changed")},
      {"tool twice", [] {
         auto m = ui("t1", "tool", "out");
         m.tool_call_id = "c1";
         return m;
       }(), [] {
         auto m = ui("t1", "tool", "out");
         m.tool_call_id = "c1";
         return m;
       }()},
      {"final over final", reply("a1", "done", std::nullopt), reply("a1", "other", "complete")},
      {"streaming twice", reply("a2", "par", "streaming"), reply("a2", "partial more", "streaming")},
  };
  for (const auto& c : cases) {
    append("s", c.first);
    const std::string before = test_files::read(transcript("s"));
    const int64_t seq = query_int("SELECT last_seq FROM sessions WHERE id = 's'");
    // The first streaming reply wrote a checkpoint; clear it to see that the repeat writes none.
    std::filesystem::remove(root_.path() / "sessions" / "s.inflight.json");
    append("s", c.second);
    EXPECT_EQ(test_files::read(transcript("s")), before) << c.name;
    EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), seq) << c.name;
    EXPECT_EQ(rows("id = '" + c.first.id + "'"), 1) << c.name;
    EXPECT_FALSE(has_checkpoint("s")) << c.name << ": a repeat writes no checkpoint";
  }
}

TEST_F(Append, AStreamedPlaceholderIsMadeFinal) {
  append("s", ui("u1", "user", "question"));
  append("s", reply("a1", "partial", "streaming"), std::string("t-s"));
  EXPECT_EQ(rows("id = 'a1' AND streaming = 1"), 1);
  ASSERT_TRUE(has_checkpoint("s"));
  auto cp = transcripts::read_inflight(root_.path(), "s");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->turn_id, "t-s");
  EXPECT_EQ((*cp)->message.id, "a1");

  auto final_reply = reply("a1", "the whole answer", std::nullopt);
  final_reply.is_error = true;
  append("s", final_reply, std::string("t-s"));
  // The last line was the placeholder, so the final form is appended as a newer line.
  EXPECT_EQ(lines("s"), (std::vector<std::string>{"u1:question", "a1:partial",
                                                  "a1:the whole answer"}));
  EXPECT_EQ(query_text("SELECT text FROM messages WHERE id = 'a1'"), "the whole answer");
  EXPECT_EQ(query_int("SELECT streaming FROM messages WHERE id = 'a1'"), 0);
  EXPECT_EQ(query_int("SELECT is_error FROM messages WHERE id = 'a1'"), 1);
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 2);
  EXPECT_FALSE(has_checkpoint("s"));

  // A placeholder that is no longer the last line is replaced in place.
  append("s", reply("a2", "p", "streaming"));
  append("s", ui("u2", "user", "steer"));
  append("s", reply("a2", "done", "complete"));
  EXPECT_EQ(lines("s").back(), "u2:steer");
  EXPECT_EQ(lines("s")[3], "a2:done");
  EXPECT_FALSE(has_checkpoint("s"));

  // A placeholder whose transcript line was lost is appended.
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", 99, std::nullopt,
                                         [] {
                                           auto r = text_record("a3", "assistant", "p");
                                           r.meta = J(R"({"status":"streaming"})");
                                           return r;
                                         }(),
                                         "p"));
  append("s", reply("a3", "recovered", std::nullopt));
  EXPECT_EQ(lines("s").back(), "a3:recovered");
  EXPECT_EQ(query_int("SELECT streaming FROM messages WHERE id = 'a3'"), 0);
}

TEST_F(Append, CheckpointsFollowTheNewestStreamingReply) {
  append("s", reply("a1", "one", "streaming", "2026-01-01T00:00:02.000Z"));
  // An older streaming reply does not replace the checkpoint; a newer one does.
  append("s", reply("a0", "zero", "streaming", "2026-01-01T00:00:01.000Z"));
  EXPECT_EQ((*transcripts::read_inflight(root_.path(), "s"))->message.id, "a1");
  append("s", reply("a2", "two", "streaming", "2026-01-01T00:00:03.000Z"));
  EXPECT_EQ((*transcripts::read_inflight(root_.path(), "s"))->message.id, "a2");
  // The final form of another reply leaves the checkpoint alone.
  append("s", reply("a1", "one done", std::nullopt));
  EXPECT_EQ((*transcripts::read_inflight(root_.path(), "s"))->message.id, "a2");
  append("s", reply("a2", "two done", std::nullopt));
  EXPECT_FALSE(has_checkpoint("s"));
}

TEST_F(Append, IdsOfAnotherSessionAreNamespaced) {
  append("other", ui("m1", "user", "mine"));
  append("s", ui("m1", "user", "yours"));
  EXPECT_EQ(rows("id = 's:m1' AND session_id = 's'"), 1);
  EXPECT_EQ(lines("s"), (std::vector<std::string>{"s:m1:yours"}));
  // Again: the namespaced id is already indexed here.
  append("s", ui("m1", "user", "yours"));
  EXPECT_EQ(lines("s").size(), 1u);
  // A transcript that already holds the message under its own id stores nothing.
  append("other", ui("m2", "user", "x"));
  ASSERT_TRUE(transcripts::append_message(root_.path(), "s", "x", text_record("m2", "user", "x")));
  append("s", ui("m2", "user", "x"));
  EXPECT_EQ(rows("id = 's:m2'"), 0);
  EXPECT_EQ(lines("s").size(), 2u);
}

TEST_F(Append, BadTurnReferencesAreDroppedWithAWarning) {
  struct Case {
    std::string turn, shown;
  } cases[] = {{"t-other", "turn_session_id=other"}, {"no-such-turn", "turn_session_id=(missing)"}};
  int n = 0;
  for (const auto& c : cases) {
    test_log::LogCapture logs;
    const std::string id = "m" + std::to_string(n++);
    append("s", ui(id, "user", "x"), c.turn);
    EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = '" + id + "'"), "<null>");
    EXPECT_TRUE(logged(logs, "omitting invalid turn reference from transcript message"));
    EXPECT_TRUE(logged(logs, c.shown)) << logs.text();
  }
  append("s", ui("kept", "user", "x"), std::string("t-s"));
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'kept'"), "t-s");
}

TEST_F(Append, AMissingRowIsRestoredFromTheTranscriptElseRecreated) {
  // Restored: the transcript survived the row.
  ASSERT_TRUE(transcripts::append_message(root_.path(), "lost", "2025-03-03T00:00:00.000Z",
                                          text_record("old", "user", "before the loss")));
  append("lost", ui("new", "user", "after"));
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'lost'"), "before the loss");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 'lost'"), 2);
  EXPECT_EQ(lines("lost"), (std::vector<std::string>{"old:before the loss", "new:after"}));

  // Recreated: neither row nor transcript.
  test_log::LogCapture logs;
  const int64_t before = db::now_ms();
  append("gone", ui("g1", "user", "hello"));
  EXPECT_TRUE(logged(logs, "recreated missing session row so a persistence outbox can drain"));
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'gone'"), "Recovered session");
  EXPECT_GE(query_int("SELECT created_at FROM sessions WHERE id = 'gone'"), before);
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 'gone'"), 1);
  EXPECT_EQ(lines("gone"), (std::vector<std::string>{"g1:hello"}));
}

TEST_F(Append, ADroppedTurnIdTriggersTheRepairOfAnUnindexedLine) {
  // An earlier attempt wrote the transcript line but not the index row; the outbox replays it
  // with a turn id that is gone by now.
  append("s", ui("u1", "user", "first"), std::string("t-s"));
  ASSERT_TRUE(transcripts::append_message(root_.path(), "s", "x",
                                          text_record("u2", "user", "half written")));
  append("s", ui("u2", "user", "replayed"), std::string("no-such-turn"));
  // The half-written line was the last one, so the replayed form follows it as a newer line.
  EXPECT_EQ(lines("s"), (std::vector<std::string>{"u1:first", "u2:half written", "u2:replayed"}));
  EXPECT_EQ(query_text("SELECT group_concat(id || '@' || seq) FROM (SELECT id, seq FROM messages "
                       "WHERE session_id = 's' ORDER BY seq)"),
            "u1@0,u2@1");
  EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = 'u1'"), "t-s");
  EXPECT_EQ(query_int("SELECT last_seq FROM sessions WHERE id = 's'"), 2);
  // Without a dropped turn id the same situation appends a second line instead.
  ASSERT_TRUE(transcripts::append_message(root_.path(), "s", "x",
                                          text_record("u3", "user", "half written")));
  append("s", ui("u3", "user", "replayed"));
  EXPECT_EQ(lines("s").size(), 5u);
  EXPECT_EQ(query_int("SELECT seq FROM messages WHERE id = 'u3'"), 3);
}

TEST_F(Append, ModelSystemAndProvenanceAreCheckedBeforeAnythingIsWritten) {
  auto bad = ui("sys", "system", "");
  bad.model_system = J(R"({"version":2})");
  auto r = sessions::append_message(db_, "s", bad, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid model system record");
  auto forged = ui("f", "user", "x");
  forged.session_message = J(R"({"kind":"task"})");
  r = sessions::append_message(db_, "nosuch", forged, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "PERMISSION_DENIED: session message provenance requires its owning turn");
  EXPECT_FALSE(std::filesystem::exists(transcript("s")));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 'nosuch'"), 0);
}

TEST_F(Append, Compactions) {
  transcripts::CompactionRecord c;
  c.id = "c1";
  c.summary = "summary";
  c.through_message_id = "m1";
  c.created_at = "2026-01-01T00:00:00.000Z";
  struct Bad {
    std::string name;
    std::function<void(transcripts::CompactionRecord&)> change;
  } bad[] = {{"blank id", [](auto& r) { r.id = " "; }},
             {"blank summary", [](auto& r) { r.summary = "\t\n"; }},
             {"empty through", [](auto& r) { r.through_message_id.clear(); }},
             {"negative tokens", [](auto& r) { r.tokens_before = -1; }}};
  for (const auto& b : bad) {
    auto copy = c;
    b.change(copy);
    auto r = sessions::append_compaction(db_, "s", copy);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message, "invalid compaction record") << b.name;
  }
  EXPECT_FALSE(std::filesystem::exists(transcript("s")));
  ASSERT_TRUE(sessions::append_compaction(db_, "s", c));
  auto read = transcripts::read_compactions(root_.path(), "s");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), c);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  // No restore for compactions.
  auto missing = sessions::append_compaction(db_, "nosuch", c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nosuch");
}

// A method that writes a file and then the database leaves neither changed when the database
// step fails: an error answer means the message, revision or cut is not there, now or after the
// index is rebuilt from the files. The failure is a trigger that refuses the statement, as a full
// disk refuses the write.
TEST_F(Append, AFailedDatabaseStepLeavesTheFilesAsTheyWere) {
  append("s", ui("u1", "user", "one"));
  append("s", reply("a1", "two", std::nullopt));
  const auto revisions = root_.path() / "sessions" / "s.revisions.jsonl";
  struct Case {
    std::string name;
    std::string refused;  // the statement the trigger refuses
    std::filesystem::path file;
    std::function<std::optional<std::string>()> act;  // the error's shown text, none on success
  };
  auto shown = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return shown_text(r.error());
  };
  const std::vector<Case> cases = {
      {"appendMessage", "BEFORE INSERT ON messages", transcript("s"),
       [&] { return shown(sessions::append_message(db_, "s", ui("u2", "user", "three"), {})); }},
      {"appendMessage of a streamed reply", "BEFORE INSERT ON messages", transcript("s"),
       [&] { return shown(sessions::append_message(db_, "s", reply("a2", "p", "streaming"), {})); }},
      {"saveRevision", "BEFORE INSERT ON message_revisions", revisions,
       [&] {
         return shown(
             sessions::save_message_revision(db_, "s", "u1", {ui("u1", "user", "one")}, true));
       }},
      {"truncateFrom", "BEFORE UPDATE ON messages", transcript("s"),
       [&] { return shown(sessions::truncate_from(db_, "s", "a1", std::nullopt)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = std::filesystem::exists(c.file);
    const std::string before = existed ? test_files::read(c.file) : "";
    const int64_t indexed = rows("session_id = 's'");
    const bool checkpoint = has_checkpoint("s");
    ASSERT_TRUE(db_.conn.execute("CREATE TRIGGER refuse " + c.refused +
                                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    auto failed = c.act();
    ASSERT_TRUE(db_.conn.execute("DROP TRIGGER refuse"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("database or disk is full"), std::string::npos) << *failed;
    EXPECT_EQ(std::filesystem::exists(c.file), existed);
    if (existed) {
      EXPECT_EQ(test_files::read(c.file), before);
    }
    EXPECT_EQ(rows("session_id = 's'"), indexed);
    EXPECT_EQ(has_checkpoint("s"), checkpoint);
    // Without the refusal the same call succeeds.
    EXPECT_EQ(c.act(), std::nullopt);
  }
  EXPECT_EQ(lines("s"), std::vector<std::string>{"u1:one"}) << "cut from a1 at last";
}

}  // namespace
}  // namespace sessions_test
