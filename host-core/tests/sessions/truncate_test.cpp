// Truncation on a real database and real transcript files: cut positions, the revision that keeps
// the cut messages, the running turn aborted without a notification, and the refusals that change
// nothing.
#include "sessions/truncate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history_fixture.h"
#include "sessions/turns.h"
#include "timestamps.h"
#include "transcripts/side_files.h"

namespace sessions_test {
namespace {

class Truncate : public History {
 protected:
  void SetUp() override {
    History::SetUp();
    add_session("s", "Session");
    add_session("other", "Other");
    append("s", ui("u1", "user", "first"));
    append("s", reply("a1", "answer one", std::nullopt));
    append("s", ui("u2", "user", "second"));
    append("s", reply("a2", "answer two", std::nullopt));
    append("other", ui("o1", "user", "elsewhere"));
  }
  Result<sessions::TruncateFromResult> cut(std::optional<std::string> from,
                                           std::optional<int64_t> before = std::nullopt) {
    return sessions::truncate_from(db_, "s", from, before);
  }
  std::string running() {
    return query_text("SELECT COALESCE(MAX(id), '-') FROM turns WHERE status = 'running'");
  }
};

TEST_F(Truncate, CutPositions) {
  struct Case {
    std::string name;
    std::optional<std::string> from;
    std::optional<int64_t> before;
    int64_t kept, discarded;
    std::string live_after, root;
  } cases[] = {
      {"at a user message", std::string(" u2 "), std::nullopt, 2, 2, "u1 a1", "u2"},
      {"position zero", std::nullopt, 0, 0, 4, "", "u1"},
      {"id wins over position", std::string("a2"), 0, 3, 1, "u1 a1 u2", ""},
      {"blank id counts as absent", std::string("  "), 1, 1, 3, "u1", "u2"},
  };
  for (const auto& c : cases) {
    auto original = live();
    auto r = cut(c.from, c.before);
    ASSERT_TRUE(r) << c.name << ": " << error_of(r);
    EXPECT_EQ(r->kept_count, c.kept) << c.name;
    EXPECT_EQ(r->discarded_count, c.discarded) << c.name;
    EXPECT_FALSE(r->aborted_turn_id) << c.name;
    EXPECT_EQ(ids(), c.live_after) << c.name;
    EXPECT_EQ(last_seq(), c.kept) << c.name;
    if (c.root.empty()) {
      EXPECT_FALSE(r->revision) << c.name << ": no user message among the cut ones";
    } else {
      ASSERT_TRUE(r->revision) << c.name;
      EXPECT_EQ(r->revision->root_user_id, c.root) << c.name;
      EXPECT_EQ(r->revision->revision_count, 2) << c.name;
      EXPECT_EQ(r->revision->active_revision, 2) << c.name;
      // The cut messages are a new revision, not active: the coming reply will be.
      EXPECT_EQ(revisions(c.root), "1:-:" + std::to_string(c.discarded)) << c.name;
    }
    // Put the conversation back for the next case.
    ASSERT_TRUE(sessions::rewrite_transcript(db_, "s", original, {"u1", "u2"}));
    ASSERT_TRUE(db_.conn.execute("DELETE FROM message_revisions"));
  }
}

TEST_F(Truncate, BeyondTheEndCutsNothingButStillAbortsAndRenumbers) {
  turn("t-run", "s", "running");
  auto r = cut(std::nullopt, 99);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->kept_count, 4);
  EXPECT_EQ(r->discarded_count, 0);
  EXPECT_FALSE(r->revision);
  EXPECT_EQ(r->aborted_turn_id, "t-run");
  EXPECT_EQ(index(), "u1@0/- a1@1/- u2@2/- a2@3/-");
  EXPECT_EQ(
      sessions::to_json(*r).dump(),
      R"({"abortedTurnId":"t-run","discardedCount":0,"keptCount":4,"ok":true,"revision":null})");
}

TEST_F(Truncate, ARunningTurnEndsAbortedWithoutANotification) {
  const std::string turn_id = *sessions::begin_turn(db_, "s", std::nullopt, std::nullopt);
  transcripts::InflightRecord checkpoint;
  checkpoint.session_id = "s";
  checkpoint.saved_at = "2026-01-01T00:00:00.000Z";
  checkpoint.message = text_record("a3", "assistant", "partial");
  ASSERT_TRUE(transcripts::write_inflight(root_.path(), "s", checkpoint));
  auto r = cut(std::string("a2"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->aborted_turn_id, turn_id);
  EXPECT_EQ(
      query_text("SELECT status || '/' || error_code FROM turns WHERE id = '" + turn_id + "'"),
      "aborted/TURN_ABORTED");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "sessions" / "s.inflight.json"));
  EXPECT_EQ(ids(), "u1 a1 u2");
}

TEST_F(Truncate, ARootShowingItsSecondRevisionHasThatRevisionRefreshed) {
  // u2 heads two revisions and shows the second one.
  ASSERT_TRUE(sessions::save_message_revision(db_, "s", "u2", {ui("u2", "user", "second")}, false));
  ASSERT_TRUE(sessions::save_message_revision(db_, "s", "u2", {ui("u2", "user", "second")}, true));
  auto list = live();
  list[2] = marked(list[2], "u2", 2, 2);
  ASSERT_TRUE(sessions::rewrite_transcript(db_, "s", list, {}));
  auto r = cut(std::string("u2"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_TRUE(r->revision);
  EXPECT_EQ(sessions::to_json(*r->revision).dump(),
            R"({"activeRevision":3,"revisionCount":3,"rootUserId":"u2"})");
  EXPECT_EQ(revisions("u2"), "1:-:1 2:A:2");
  auto payload = transcripts::read_revision(root_.path(), "s", "u2", 2);
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ(std::get<transcripts::RevisionRecord>((*payload)->record).messages.at(1).id, "a2");
}

TEST_F(Truncate, RefusalsChangeNothing) {
  // d1 came from another session.
  transcripts::MessageRecord record = text_record("d1", "user", "task");
  record.meta = J(R"({"sessionMessage":{"kind":"task","messageId":"m1"}})");
  ASSERT_TRUE(transcripts::append_message(root_.path(), "s", "2026-01-01T00:00:00.000Z", record));
  turn("t-run", "s", "running");
  const std::string transcript = file("s.jsonl");
  struct Case {
    std::string name;
    std::string session;
    std::optional<std::string> from;
    std::optional<int64_t> before;
    std::string text;
  } cases[] = {
      {"missing session", "nosuch", std::string("u1"), std::nullopt,
       "NOT_FOUND: session not found"},
      {"id of another session", "s", std::string("o1"), std::nullopt,
       "NOT_FOUND: truncateFromMessageId is not in this session"},
      {"neither", "s", std::nullopt, std::nullopt,
       "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {"negative", "s", std::nullopt, -1, "INVALID_PARAMS: truncateBefore must be non-negative"},
      {"delivered message", "s", std::string("d1"), std::nullopt,
       "PERMISSION_DENIED: session messages cannot be edited or regenerated"},
  };
  for (const auto& c : cases) {
    auto r = sessions::truncate_from(db_, c.session, c.from, c.before);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  EXPECT_EQ(running(), "t-run");
  EXPECT_EQ(file("s.jsonl"), transcript);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM message_revisions"), 0);
}

}  // namespace
}  // namespace sessions_test
