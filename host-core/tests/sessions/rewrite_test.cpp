// Replacing a session's message list on a real database and real transcript files: renumbering
// with turns kept, archives of dropped revision roots, provenance and index refusals that leave
// the transcript and the index as they were, compaction filtering, and the review status update.
#include "sessions/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "history_fixture.h"
#include "sessions/append.h"
#include "transcripts/read.h"

namespace sessions_test {
namespace {

class Rewrite : public History {
 protected:
  void SetUp() override {
    History::SetUp();
    add_session("s", "Session");
    add_session("other", "Other");
    turn("t1", "s");
  }
  Status replace(const std::vector<sessions::UiMessage>& messages,
                 const std::vector<std::string>& keep = {}) {
    return sessions::rewrite_transcript(db_, "s", messages, keep);
  }
  void compaction(const std::string& id, const std::string& through,
                  std::optional<std::string> first_kept = std::nullopt) {
    transcripts::CompactionRecord c;
    c.id = id;
    c.summary = "summary " + id;
    c.through_message_id = through;
    c.first_kept_message_id = std::move(first_kept);
    c.created_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(sessions::append_compaction(db_, "s", c));
  }
  std::string compactions() {
    auto r = transcripts::read_compactions(root_.path(), "s");
    EXPECT_TRUE(r);
    std::string out;
    for (const auto& c : *r) out += (out.empty() ? "" : " ") + c.id;
    return out;
  }
};

TEST_F(Rewrite, AnUnchangedListKeepsTurnsAndRenumbersFromZero) {
  append("s", ui("u1", "user", "q"));
  append("s", reply("a1", "r", std::nullopt), "t1");
  append("s", ui("u2", "user", "again"));
  ASSERT_EQ(index(), "u1@1/- a1@2/t1 u2@3/-");
  auto before = live();
  ASSERT_TRUE(replace(before));
  EXPECT_EQ(index(), "u1@0/- a1@1/t1 u2@2/-");
  EXPECT_EQ(last_seq(), 3);
  EXPECT_EQ(live(), before);
  // Search still finds the rebuilt rows.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'again'"), 1);

  ASSERT_TRUE(replace({}));
  EXPECT_EQ(ids(), "");
  EXPECT_EQ(index(), "");
  EXPECT_EQ(last_seq(), 0);
  auto lines = file("s.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "only the header: " << lines;
}

TEST_F(Rewrite, TheRebuiltIndexAndSearchFollowTheNewList) {
  append("s", ui("u1", "user", "apple"));
  append("s", reply("a1", "banana", std::nullopt), "t1");
  append("s", ui("u2", "user", "cherry"));
  auto list = live();
  list[1].content = "durian";
  ASSERT_TRUE(replace({list[2], list[1], ui("u3", "user", "elderberry")}));
  EXPECT_EQ(index(), "u2@0/- a1@1/t1 u3@2/-");
  EXPECT_EQ(last_seq(), 3);
  for (const auto& [word, hits] : std::vector<std::pair<std::string, int64_t>>{
           {"apple", 0}, {"banana", 0}, {"cherry", 1}, {"durian", 1}, {"elderberry", 1}}) {
    EXPECT_EQ(
        query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'"),
        hits)
        << word;
  }
  EXPECT_EQ(query_text("SELECT m.id FROM messages_fts f JOIN messages m ON m.mid = f.rowid "
                       "WHERE messages_fts MATCH 'durian'"),
            "a1");
  // The full-text table still agrees with its content table.
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1);"));
}

TEST_F(Rewrite, ADroppedRootIsArchivedBeforeTheTranscriptChanges) {
  append("s", ui("u0", "user", "start"));
  append("s", marked(ui("u1", "user", "q"), "u1", 1, 1));
  append("s", reply("a1", "r", std::nullopt), "t1");
  ASSERT_TRUE(sessions::save_message_revision(db_, "s", "u1", {ui("u1", "user", "q")}, true));
  ASSERT_TRUE(replace({ui("u0", "user", "start")}));
  EXPECT_EQ(ids(), "u0");
  // Revision 1 (the active one) now holds the branch that was live.
  EXPECT_EQ(revisions("u1"), "1:A:2");
  auto payload = transcripts::read_revision(root_.path(), "s", "u1", 1);
  ASSERT_TRUE(payload && *payload);
  const auto& record = std::get<transcripts::RevisionRecord>((*payload)->record);
  ASSERT_EQ(record.messages.size(), 2u);
  EXPECT_EQ(record.messages[1].id, "a1");
  EXPECT_EQ(record.turns.at("a1"), "t1");

  // A root left alone is not archived again.
  const std::string side = file("s.revisions.jsonl");
  ASSERT_TRUE(replace({}, {"u1"}));
  EXPECT_EQ(file("s.revisions.jsonl"), side);
}

TEST_F(Rewrite, RefusedListsLeaveTranscriptAndIndexAsTheyWere) {
  // A message that came from another session, as a delivery leaves it in the transcript.
  transcripts::MessageRecord delivered = text_record("d1", "user", "do it");
  delivered.meta = J(R"({"sessionMessage":{"kind":"task","messageId":"m1"}})");
  ASSERT_TRUE(
      transcripts::append_message(root_.path(), "s", "2026-01-01T00:00:00.000Z", delivered));
  ASSERT_TRUE(
      db_.conn.execute("INSERT INTO messages (id, session_id, seq, role, created_at) VALUES ('d1', "
                       "'s', 1, 'user', 1)"));
  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET last_seq = 1 WHERE id = 's'"));
  append("s", reply("a1", "done", std::nullopt), "t1");
  append("other", ui("theirs", "user", "elsewhere"));
  const auto current = live();
  ASSERT_EQ(ids(), "d1 a1");

  auto changed = current;
  changed[0].content = "do something else";
  auto forged = current;
  forged[1].session_message = J(R"({"kind":"task","messageId":"m2"})");
  auto repeated = current;
  repeated.push_back(ui("a1", "user", "same id again"));
  auto foreign = current;
  foreign.push_back(ui("theirs", "user", "taken"));
  struct Case {
    std::string name;
    std::vector<sessions::UiMessage> list;
    std::string text;
  } cases[] = {
      {"changed provenance", changed, "PERMISSION_DENIED: session message provenance is immutable"},
      {"forged provenance", forged,
       "PERMISSION_DENIED: cannot forge a session message during transcript rewrite"},
      {"repeated id", repeated, "duplicate message id: a1"},
      {"id of another session", foreign, "message id belongs to another session: theirs"},
  };
  const std::string transcript = file("s.jsonl");
  const std::string rows = index();
  for (const auto& c : cases) {
    auto r = replace(c.list);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
    EXPECT_EQ(file("s.jsonl"), transcript) << c.name;
    EXPECT_EQ(index(), rows) << c.name;
  }
  EXPECT_EQ(index("other"), "theirs@1/-");

  auto missing = sessions::rewrite_transcript(db_, "nosuch", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nosuch");
}

TEST_F(Rewrite, OnlyCompactionsThatStillFitAreKept) {
  for (const char* id : {"m1", "m2", "m3", "m4"}) append("s", ui(id, "user", id));
  compaction("keep", "m3", "m2");
  compaction("through-gone", "m4");
  compaction("first-after-through", "m2", "m3");
  compaction("first-gone", "m3", "m1");
  // The new list drops m4 and m1 and moves m3 before m2.
  auto list = live();
  ASSERT_TRUE(replace({list[2], list[1]}));
  EXPECT_EQ(ids(), "m3 m2");
  // "keep" now has its first kept message (m2) after its through message (m3): dropped too.
  EXPECT_EQ(compactions(), "first-after-through");
}

TEST_F(Rewrite, ReviewStatusIsRecordedOnlyForTheMatchingSnapshot) {
  sessions::UiMessage tool = ui("t-msg", "tool", "");
  tool.tool_name = "Edit";
  tool.tool_call_id = "call-1";
  tool.tool_result =
      J(R"({"details":{"review":{"snapshotId":"snap-1","status":"pending","x":1}},"ok":true})");
  append("s", ui("u1", "user", "edit it"));
  append("s", tool, "t1");
  const std::string transcript = file("s.jsonl");

  for (const auto& [message, snapshot] :
       std::vector<std::pair<std::string, std::string>>{{"t-msg", "snap-2"}, {"u1", "snap-1"}}) {
    auto r = sessions::update_tool_review_state(db_, "s", message, snapshot, "rolledBack");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(*r) << message << " " << snapshot;
  }
  EXPECT_EQ(file("s.jsonl"), transcript);
  auto none = sessions::update_tool_review_state(db_, "nosuch", "t-msg", "snap-1", "rolledBack");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto r = sessions::update_tool_review_state(db_, "s", "t-msg", "snap-1", "rolledBack");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(*r);
  auto after = live()[1];
  EXPECT_EQ(
      *after.tool_result,
      J(R"({"details":{"review":{"snapshotId":"snap-1","status":"rolledBack","x":1}},"ok":true})"));
  EXPECT_EQ(after.tool_call_id, "call-1");
  EXPECT_EQ(index(), "u1@0/- t-msg@1/t1");
}

}  // namespace
}  // namespace sessions_test
