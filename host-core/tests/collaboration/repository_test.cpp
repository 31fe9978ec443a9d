#include <nlohmann/json.hpp>

#include "collaboration/fixture.h"
#include "db/collaboration_messages.h"
#include "sessions/collaboration/hops.h"
#include "timestamps.h"

namespace repo = session_collaboration::repository;

namespace {

class RepositoryTest : public collab_test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("a", "Alpha");
    session("b", "Beta");
  }
};

TEST_F(RepositoryTest, InsertStoresNowAndReadsBackWithoutOptionalKeys) {
  repo::Message m;
  m.id = "m1";
  m.plugin_id = "plug";
  m.source_session_id = "a";
  m.source_title = "Alpha";
  m.target_session_id = "b";
  m.target_title = "Beta";
  m.kind = "task";
  m.content = "do it";
  m.status = "queued";
  m.created_at = "2001-01-01T00:00:00.000Z";
  m.updated_at = "2002-01-01T00:00:00.000Z";
  m.remaining_hops = 5;
  m.permission_ceiling = "auto";
  int64_t before = db::now_ms();
  ASSERT_TRUE(repo::insert(db_, m, "key-1", db::now_ms()));
  int64_t after = db::now_ms();

  int64_t created = integer("SELECT created_at FROM session_collaboration_messages");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(text("SELECT idempotency_key FROM session_collaboration_messages"), "key-1");

  auto got = repo::get(db_, "m1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->created_at, (*got)->updated_at);
  EXPECT_EQ((*got)->remaining_hops, 5);
  auto j = repo::to_json(**got);
  for (const char* k : {"turnId", "replyToMessageId", "result", "error", "remainingHops"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  EXPECT_EQ(j.dump(),
            "{\"content\":\"do it\",\"createdAt\":\"" + (*got)->created_at +
                "\",\"id\":\"m1\",\"kind\":\"task\",\"notifyOnCompletion\":false,"
                "\"permissionCeiling\":\"auto\",\"pluginId\":\"plug\",\"sourceSessionId\":\"a\","
                "\"sourceTitle\":\"Alpha\",\"status\":\"queued\",\"targetSessionId\":\"b\","
                "\"targetTitle\":\"Beta\",\"updatedAt\":\"" +
                (*got)->updated_at + "\"}");

  auto same = repo::existing(db_, "plug", "a", "key-1");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->id, "m1");
  auto other = repo::existing(db_, "plug", "a", "key-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // A repeated key triple is refused by the table and nothing more is written.
  m.id = "m2";
  auto dup = repo::insert(db_, m, "key-1", db::now_ms());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM session_collaboration_messages"), 1);
}

TEST_F(RepositoryTest, OriginListsReplyOnlyWhenPresent) {
  repo::Message m;
  m.id = "m";
  m.kind = "completion";
  m.source_session_id = "a";
  m.source_title = "Alpha";
  m.target_session_id = "b";
  EXPECT_EQ(
      repo::origin(m).dump(),
      R"({"kind":"completion","messageId":"m","sourceSessionId":"a","sourceTitle":"Alpha","targetSessionId":"b"})");
  m.reply_to_message_id = "x";
  EXPECT_EQ(repo::origin(m)["replyToMessageId"], "x");
}

TEST_F(RepositoryTest, TitleOfEmptyDeletedAndMissingSessions) {
  session("empty", "");
  session("gone", "Gone");
  delete_session("gone");
  auto empty = repo::title(db_, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(*repo::title(db_, "a"), "Alpha");
  for (const char* id : {"gone", "nope"}) {
    auto t = repo::title(db_, id);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, std::string("NOT_FOUND: session ") + id);
  }
}

TEST_F(RepositoryTest, HopBudget) {
  session("c", "Gamma");
  turn("ta-done", "a", "completed");
  turn("tb-run", "b", "running");
  message({.id = "claimed2",
           .source = "c",
           .target = "b",
           .status = "running",
           .turn_id = "tb-run",
           .hops = 2});

  struct Case {
    const char* name;
    const char* session;
    std::optional<std::string_view> turn;
    std::optional<int64_t> hops;
    const char* error;
  };
  const char* kDenied = "PERMISSION_DENIED: sending turn is no longer active";
  const char* kLimit = "LIMIT_EXCEEDED: autonomous communication limit reached; await user input";
  const Case cases[] = {
      {"no running turn", "a", std::nullopt, 8, nullptr},
      {"finished turn", "a", "ta-done", std::nullopt, kDenied},
      {"turn of another session", "a", "tb-run", std::nullopt, kDenied},
      {"missing turn", "b", "nope", std::nullopt, kDenied},
      {"claimed with 2", "b", std::nullopt, 1, nullptr},
      {"claimed with 2, turn named", "b", "tb-run", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto h = session_collaboration::remaining_hops(db_, c.session, c.turn);
    if (c.error) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(h) << c.name << ": " << h.error().message;
      EXPECT_EQ(*h, *c.hops) << c.name;
    }
  }

  // A running turn that claimed nothing starts a new chain; a finished turn's claim is ignored.
  turn("tc-run", "c", "running");
  EXPECT_EQ(*session_collaboration::remaining_hops(db_, "c", "tc-run"), 8);

  for (int64_t stored : {1, 0, -3}) {
    exec("UPDATE session_collaboration_messages SET remaining_hops = " + std::to_string(stored));
    auto h = session_collaboration::remaining_hops(db_, "b", std::nullopt);
    ASSERT_FALSE(h) << stored;
    EXPECT_EQ(h.error().message, kLimit);
  }
}

TEST_F(RepositoryTest, FailQueuedCutsByCharactersAndLeavesOthers) {
  message({.id = "q", .source = "a", .target = "b"});
  message({.id = "r", .source = "a", .target = "b", .status = "running"});
  std::string long_error;
  for (int i = 0; i < 2001; ++i) long_error += "\xC3\xA9";  // é, two bytes each
  ASSERT_TRUE(repo::fail_queued(db_, "q", long_error));
  ASSERT_TRUE(repo::fail_queued(db_, "r", "x"));
  ASSERT_TRUE(repo::fail_queued(db_, "missing", "x"));
  auto q = *repo::get(db_, "q");
  EXPECT_EQ(q->status, "failed");
  EXPECT_EQ(q->error->size(), 4000u);
  EXPECT_EQ(*q->error, long_error.substr(0, 4000));
  auto r = *repo::get(db_, "r");
  EXPECT_EQ(r->status, "running");
  EXPECT_FALSE(r->error);
}

TEST_F(RepositoryTest, RecentAndLatestIncomingOrderNewestThenLaterInsert) {
  session("c", "Gamma");
  turn("tb", "b", "completed");
  message({.id = "m1", .source = "a", .target = "b", .created = 10});
  message({.id = "m2", .source = "b", .target = "a", .created = 20});
  message({.id = "m3", .source = "c", .target = "b", .created = 20, .turn_id = "tb"});
  message({.id = "m4", .source = "c", .target = "a", .created = 30});

  auto all = repo::recent(db_, "b", -1);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& m : *all) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m2", "m1"}));
  EXPECT_EQ(repo::recent(db_, "b", 2)->size(), 2u);

  EXPECT_EQ((*repo::latest_incoming(db_, "b", std::nullopt))->id, "m3");
  EXPECT_EQ((*repo::latest_incoming(db_, "a", std::nullopt))->id, "m4");
  EXPECT_EQ((*repo::latest_incoming(db_, "b", "tb"))->id, "m3");
  EXPECT_FALSE(*repo::latest_incoming(db_, "a", "tb"));
}

TEST_F(RepositoryTest, PendingCallbacksGivesTheOldest64) {
  for (int i = 0; i < 70; ++i) {
    message({.id = "c" + std::to_string(i),
             .source = "b",
             .target = i % 2 ? "a" : "b",
             .kind = "completion",
             .created = 1000 + 70 - i,
             .reply_to = "x" + std::to_string(i)});
  }
  message({.id = "done",
           .source = "b",
           .target = "a",
           .kind = "completion",
           .status = "completed",
           .created = 1,
           .reply_to = "y"});
  message({.id = "task", .source = "b", .target = "a", .created = 1});
  auto all = repo::pending_callbacks(db_, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 64u);
  // The oldest are c69 (created 1001) down to c6.
  EXPECT_EQ(all->front().id, "c69");
  EXPECT_EQ(all->back().id, "c6");
  auto for_a = repo::pending_callbacks(db_, "a");
  ASSERT_TRUE(for_a);
  EXPECT_EQ(for_a->size(), 35u);
  for (const auto& m : *for_a) EXPECT_EQ(m.target_session_id, "a");
}

TEST_F(RepositoryTest, RowRefusesAColumnOfAnotherType) {
  message({.id = "m", .source = "a", .target = "b"});
  exec("UPDATE session_collaboration_messages SET created_at = 'soon'");
  auto got = repo::get(db_, "m");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("Invalid column type"), std::string::npos);
}

}  // namespace
