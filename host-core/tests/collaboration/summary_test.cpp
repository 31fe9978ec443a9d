#include <nlohmann/json.hpp>

#include "collaboration/fixture.h"
#include "sessions/collaboration/projections.h"

namespace summary_test {

namespace proj = session_collaboration::projections;
using nlohmann::json;

namespace {

class SummaryTest : public collab_test::DbTest {};

TEST_F(SummaryTest, BareSessionHasOnlyTheAlwaysKeys) {
  session("s", "");
  auto out = proj::summary(db_, "s");
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> keys;
  for (auto& [k, v] : out->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"observedAt", "recentExchanges", "sessionId", "status",
                                            "title"}));
  EXPECT_EQ((*out)["title"], "");
  EXPECT_EQ((*out)["status"], "idle");
  EXPECT_EQ((*out)["recentExchanges"], json::array());
}

TEST_F(SummaryTest, DeletedSessionFails) {
  session("s");
  session("o");
  message({.id = "m", .source = "o", .target = "s"});
  delete_session("s");
  auto out = proj::summary(db_, "s");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "NOT_FOUND: session s");
}

TEST_F(SummaryTest, ExchangesPreviewsAndQueuedTask) {
  session("s", "Self");
  session("peer", "Peer now");
  session("old", "Old");
  delete_session("old");
  turn("t", "s", "completed");
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";
  for (int i = 0; i < 5; ++i) {
    message({.id = "out" + std::to_string(i), .source = "s", .target = "old", .created = 100 + i});
  }
  message({.id = "in",
           .source = "peer",
           .target = "s",
           .content = long_text,
           .created = 500,
           .source_title = "Peer then"});
  auto out = proj::summary(db_, "s");
  ASSERT_TRUE(out) << out.error().message;
  const auto& ex = (*out)["recentExchanges"];
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0]["messageId"], "in");
  EXPECT_EQ(ex[0]["direction"], "incoming");
  EXPECT_EQ(ex[0]["peer"].dump(), R"({"available":true,"sessionId":"peer","title":"Peer then"})");
  EXPECT_EQ(ex[0]["preview"].get<std::string>().size(), 480u);
  EXPECT_EQ(ex[1]["messageId"], "out4");
  EXPECT_EQ(ex[1]["direction"], "outgoing");
  EXPECT_EQ(ex[1]["peer"]["available"], false);
  EXPECT_EQ(ex[1]["peer"]["title"], "Target");
  EXPECT_EQ(ex[3]["messageId"], "out2");

  EXPECT_EQ((*out)["status"], "queued");
  const auto& task = (*out)["currentTask"];
  EXPECT_EQ(task["messageId"], "in");
  EXPECT_EQ(task["text"].get<std::string>().size(), 1024u);
  EXPECT_FALSE(task.contains("turnId"));
  EXPECT_EQ(task["senderSession"]["available"], true);
  EXPECT_FALSE(out->contains("result"));
}

TEST_F(SummaryTest, ResultOfTheLatestTurnOnly) {
  session("s");
  session("o");
  turn("t1", "s", "completed", 1000);
  message({.id = "done",
           .source = "o",
           .target = "s",
           .status = "completed",
           .created = 10,
           .turn_id = "t1",
           .result = "all good"});
  auto out = proj::summary(db_, "s");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["result"].dump(),
            R"({"messageId":"done","status":"completed","text":"all good","turnId":"t1"})");
  EXPECT_EQ((*out)["currentTask"]["turnId"], "t1");

  exec("UPDATE session_collaboration_messages SET status='failed', result=NULL, error='boom'");
  out = proj::summary(db_, "s");
  EXPECT_EQ((*out)["result"].dump(),
            R"({"error":"boom","messageId":"done","status":"failed","turnId":"t1"})");

  // A later turn makes the message history: no task, no result, status from the turn.
  turn("t2", "s", "aborted", 2000);
  out = proj::summary(db_, "s");
  EXPECT_FALSE(out->contains("currentTask"));
  EXPECT_FALSE(out->contains("result"));
  EXPECT_EQ((*out)["status"], "cancelled");
}

TEST_F(SummaryTest, CreatorAndWorkers) {
  session("boss", "Boss");
  session("s", "S");
  session("w", "W");
  link("s", "boss", 1);
  link("w", "s", 2);
  auto out = proj::summary(db_, "s");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["createdBySession"]["sessionId"], "boss");
  EXPECT_EQ((*out)["createdSessions"].size(), 1u);
}

}  // namespace

}  // namespace summary_test
