// Revisions of a reply on a real database and real transcript and side files: saving, refreshing,
// registering the live branch, listing, and switching the live transcript to another revision.
#include "sessions/revisions.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "transcripts/side_files.h"

namespace sessions_test {
namespace {

class Revisions : public History {
 protected:
  void SetUp() override {
    History::SetUp();
    add_session("s", "Session");
  }
  sessions::MessageRevisionSummary save(const std::string& root,
                                        const std::vector<sessions::UiMessage>& messages,
                                        bool active) {
    auto r = sessions::save_message_revision(db_, "s", root, messages, active);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : sessions::MessageRevisionSummary{};
  }
  // The ids of a revision's payload, or "<live>" for a live marker.
  std::string payload(const std::string& root, int64_t index) {
    auto p = transcripts::read_revision(root_.path(), "s", root, index);
    EXPECT_TRUE(p && *p);
    if (!p || !*p) return "<none>";
    if ((*p)->is_live()) return "<live>";
    std::string out;
    for (const auto& m : std::get<transcripts::RevisionRecord>((*p)->record).messages) {
      out += (out.empty() ? "" : " ") + m.id;
    }
    return out;
  }
};

TEST_F(Revisions, SavesNumberFromOneAndMakeActiveLeavesOnlyTheNewestActive) {
  auto first = save("u1", {ui("u1", "user", "q"), reply("a1", "one", std::nullopt)}, true);
  EXPECT_EQ(first.revision_index, 1);
  EXPECT_TRUE(first.is_active);
  EXPECT_EQ(first.message_count, 2);
  save("u1", {ui("u1", "user", "q"), reply("a2", "two", std::nullopt)}, true);
  auto third = save("u1", {ui("u1", "user", "q")}, false);
  EXPECT_EQ(third.revision_index, 3);
  EXPECT_FALSE(third.is_active);
  EXPECT_EQ(revisions("u1"), "1:-:2 2:A:2 3:-:1");
  EXPECT_EQ(payload("u1", 2), "u1 a2");
  // Another root numbers on its own; an unknown root lists nothing.
  EXPECT_EQ(save("u9", {ui("u9", "user", "x")}, false).revision_index, 1);
  EXPECT_EQ(revisions("nobody"), "");

  auto json = sessions::to_json(first);
  EXPECT_EQ(json.dump(), "{\"createdAt\":\"" + first.created_at +
                             "\",\"isActive\":true,\"messageCount\":2,\"revisionIndex\":1}");
}

TEST_F(Revisions, RefusalsChangeNothing) {
  save("u1", {ui("u1", "user", "q")}, true);
  const std::string side = file("s.revisions.jsonl");
  struct Case {
    std::string name;
    Result<sessions::MessageRevisionSummary> result;
    std::string text;
  } cases[] = {
      {"blank root",
       sessions::save_message_revision(db_, "s", " \t", {ui("u1", "user", "q")}, true),
       "rootUserId required"},
      {"no messages", sessions::save_message_revision(db_, "s", "u1", {}, true),
       "messages required"},
      {"refresh without messages", sessions::refresh_message_revision(db_, "s", "u1", 1, {}),
       "messages required"},
      {"refresh of an index without a row",
       sessions::refresh_message_revision(db_, "s", "u1", 7, {ui("u1", "user", "q")}),
       "revision not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.text) << c.name;
  }
  EXPECT_EQ(file("s.revisions.jsonl"), side);
  EXPECT_EQ(revisions("u1"), "1:A:1");
}

TEST_F(Revisions, AFailedNextIndexLookupIsReturnedAndAppendsNoPayload) {
  save("u1", {ui("u1", "user", "q"), reply("a1", "kept", std::nullopt)}, true);
  const std::string side = file("s.revisions.jsonl");
  // The lookup fails while the rows stay intact under another name.
  ASSERT_TRUE(db_.conn.execute_batch("ALTER TABLE message_revisions RENAME TO parked;"));
  auto r = sessions::save_message_revision(db_, "s", "u1", {ui("u1", "user", "other")}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("message_revisions"), std::string::npos) << r.error().message;
  ASSERT_TRUE(db_.conn.execute_batch("ALTER TABLE parked RENAME TO message_revisions;"));
  EXPECT_EQ(file("s.revisions.jsonl"), side) << "no payload line may shadow revision 1";
  EXPECT_EQ(payload("u1", 1), "u1 a1");
}

TEST_F(Revisions, RefreshRewritesThePayloadAndCountButKeepsFlagAndTime) {
  auto saved = save("u1", {ui("u1", "user", "q")}, false);
  auto refreshed = sessions::refresh_message_revision(
      db_, "s", "u1", 1, {ui("u1", "user", "q"), reply("a", "r", std::nullopt)});
  ASSERT_TRUE(refreshed) << error_of(refreshed);
  EXPECT_EQ(refreshed->created_at, saved.created_at);
  EXPECT_FALSE(refreshed->is_active);
  EXPECT_EQ(refreshed->message_count, 2);
  EXPECT_EQ(payload("u1", 1), "u1 a");
  EXPECT_EQ(revisions("u1"), "1:-:2");
}

TEST_F(Revisions, SaveActiveRevisionRegistersTheLiveBranch) {
  // No user message carries revisionCount: nothing to save.
  append("s", ui("u0", "user", "hello"));
  auto none = sessions::save_active_branch_revision(db_, "s");
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_FALSE(*none);
  auto missing = sessions::save_active_branch_revision(db_, "nosuch");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The live root shows revision 2, which is not stored: a new revision (index 2, after the
  // stored 1) is made for it and becomes the only active one.
  save("u1", {ui("u1", "user", "q"), reply("old", "old", std::nullopt)}, true);
  append("s", marked(ui("u1", "user", "q"), "u1", 1, 2));
  append("s", reply("a1", "new", std::nullopt));
  auto created = sessions::save_active_branch_revision(db_, "s");
  ASSERT_TRUE(created && *created) << error_of(created);
  EXPECT_TRUE((*created)->archived);
  EXPECT_EQ((*created)->root_user_id, "u1");
  EXPECT_EQ((*created)->active_revision, 2);
  EXPECT_EQ((*created)->revision_count, 2);
  EXPECT_EQ(revisions("u1"), "1:-:2 2:A:2");
  EXPECT_EQ(payload("u1", 2), "<live>");
  auto root = live()[1];
  EXPECT_EQ(root.revision_count, 2);
  EXPECT_EQ(root.active_revision, 2);
  EXPECT_EQ(sessions::to_json(**created)["root"]["revisionCount"], 2);

  // Now it names a stored revision: its count is updated and nothing new is archived.
  append("s", ui("u2", "user", "more"));
  auto updated = sessions::save_active_branch_revision(db_, "s");
  ASSERT_TRUE(updated && *updated) << error_of(updated);
  EXPECT_FALSE((*updated)->archived);
  EXPECT_EQ((*updated)->active_revision, 2);
  EXPECT_EQ(revisions("u1"), "1:-:2 2:A:3");
}

TEST_F(Revisions, ActivatingRevisionOneOfARootWhoseLiveBranchIsRevisionTwo) {
  turn("t1", "s");
  turn("t2", "s");
  append("s", ui("u0", "user", "start"));
  append("s", reply("a0", "ok", std::nullopt));
  append("s", ui("u1", "user", "question"));
  append("s", reply("a1a", "first answer", std::nullopt), "t1");
  // Revision 1 is the first answer; then the user asked again and revision 2 is live.
  save("u1", {ui("u1", "user", "question"), reply("a1a", "first answer", std::nullopt)}, true);
  auto replaced =
      sessions::rewrite_transcript(db_, "s",
                                   {ui("u0", "user", "start"), reply("a0", "ok", std::nullopt),
                                    marked(ui("u1", "user", "question"), "u1", 2, 2),
                                    reply("a1b", "second answer", std::nullopt)},
                                   {"u1"});
  ASSERT_TRUE(replaced) << error_of(replaced);
  ASSERT_TRUE(db_.conn.execute("UPDATE messages SET turn_id = 't2' WHERE id = 'a1b'"));
  save("u1",
       {marked(ui("u1", "user", "question"), "u1", 2, 2),
        reply("a1b", "second answer", std::nullopt)},
       true);
  ASSERT_EQ(revisions("u1"), "1:-:2 2:A:2");

  auto next = sessions::activate_message_revision(db_, "s", "u1", 1, {});
  ASSERT_TRUE(next) << error_of(next);
  EXPECT_EQ(ids(), "u0 a0 u1 a1a");
  auto shown = live();
  EXPECT_EQ(shown[3].content, "first answer");
  EXPECT_EQ(shown[2].revision_root_id, "u1");
  EXPECT_EQ(shown[2].active_revision, 1);
  EXPECT_EQ(shown[2].revision_count, 2);
  EXPECT_EQ(*next, shown);
  EXPECT_EQ(revisions("u1"), "1:A:2 2:-:2");
  // The live branch was stored as revision 2 before it left the transcript, turns and all.
  EXPECT_EQ(payload("u1", 2), "u1 a1b");
  auto archived = transcripts::read_revision(root_.path(), "s", "u1", 2);
  EXPECT_EQ((*archived)->turns().at("a1b"), "t2");
  // The index is rebuilt from seq 0 and the revision's reply gets its turn back.
  EXPECT_EQ(index(), "u0@0/- a0@1/- u1@2/- a1a@3/t1");
  EXPECT_EQ(last_seq(), 4);

  // And back again: revision 2 comes from its archived payload.
  auto back = sessions::activate_message_revision(db_, "s", "u1", 2, {});
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(ids(), "u0 a0 u1 a1b");
  EXPECT_EQ(index(), "u0@0/- a0@1/- u1@2/- a1b@3/t2");
  EXPECT_EQ(revisions("u1"), "1:-:2 2:A:2");
}

TEST_F(Revisions, ActivatingAnIndexWithoutARowChangesNothing) {
  append("s", marked(ui("u1", "user", "q"), "u1", 1, 1));
  append("s", reply("a1", "r", std::nullopt));
  save("u1", {ui("u1", "user", "q"), reply("a1", "r", std::nullopt)}, true);
  const std::string transcript = file("s.jsonl");
  const std::string side = file("s.revisions.jsonl");
  const std::string rows = index();
  auto r = sessions::activate_message_revision(db_, "s", "u1", 9, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "revision not found");
  EXPECT_EQ(file("s.jsonl"), transcript);
  EXPECT_EQ(file("s.revisions.jsonl"), side);
  EXPECT_EQ(index(), rows);
  EXPECT_EQ(revisions("u1"), "1:A:2");

  auto missing = sessions::activate_message_revision(db_, "nosuch", "u1", 1, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nosuch");
}

TEST_F(Revisions, ALiveMarkerIsServedFromTheTranscriptOrRefused) {
  // Revision 1 is registered as the live branch, but the live transcript has no head for the
  // root and the caller's prefix is used: the payload cannot be found.
  append("s", ui("u0", "user", "start"));
  ASSERT_TRUE(sessions::save_live_branch_revision(db_, "s", "u1", 1, 2));
  auto r = sessions::activate_message_revision(db_, "s", "u1", 1, {ui("p", "user", "prefix")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "revision payload missing from transcript for u1");
  // A row whose payload line was never written.
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, created_at) "
      "VALUES ('x', 's', 'u7', 1, 1)"));
  auto lost = sessions::activate_message_revision(db_, "s", "u7", 1, {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "revision payload missing from revisions file");
}

}  // namespace
}  // namespace sessions_test
