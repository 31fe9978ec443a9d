// Turns on a real database: beginning (one running turn per session, also against a racing
// second connection), ending with usage and notifications, checkpoint settlement after the end,
// aborting for a truncation, and the owners of messages.
#include "sessions/turns.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "sessions/append.h"
#include "text/uuid.h"
#include "transcripts/side_files.h"

namespace sessions_test {
namespace {

class Turns : public SessionDb {
 protected:
  void SetUp() override {
    SessionDb::SetUp();
    add_session("s", "Session S");
  }
  std::string begin(const std::string& session = "s") {
    auto t = sessions::begin_turn(db_, session, std::string("prov"), std::nullopt);
    EXPECT_TRUE(t) << error_of(t);
    return t ? *t : std::string();
  }
  sessions::EndTurnResult end(const std::string& turn, const std::string& status,
                              std::optional<nlohmann::json> usage = std::nullopt,
                              bool notify = true, bool recover = false,
                              std::optional<std::string> code = std::nullopt) {
    auto r = sessions::end_turn_settling(db_, turn, status, code, usage, notify, recover);
    EXPECT_TRUE(r) << error_of(r);
    return r ? std::move(*r) : sessions::EndTurnResult{};
  }
  std::string col(const std::string& turn, const std::string& column) {
    return query_text("SELECT " + column + " FROM turns WHERE id = '" + turn + "'");
  }
  bool has_checkpoint() {
    return std::filesystem::exists(root_.path() / "sessions" / "s.inflight.json");
  }
};

TEST_F(Turns, OneRunningTurnPerSession) {
  const std::string t1 = begin();
  EXPECT_TRUE(text::is_uuid_v4_text(t1)) << t1;
  EXPECT_EQ(col(t1, "status || ',' || provider_id || ',' || COALESCE(model_id, '-')"),
            "running,prov,-");
  EXPECT_TRUE(*sessions::session_has_running_turn(db_, "s"));
  auto busy = sessions::begin_turn(db_, "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "AGENT_BUSY");
  auto missing = sessions::begin_turn(db_, "nosuch", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nosuch");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM turns"), 1);
  // A deleted row still counts as a session: busy or not, never "not found".
  add_session("deleted", "d", 1000, true);
  EXPECT_TRUE(sessions::begin_turn(db_, "deleted", std::nullopt, std::nullopt));

  EXPECT_TRUE(end(t1, "completed").ok);
  EXPECT_FALSE(*sessions::session_has_running_turn(db_, "s"));
  EXPECT_NE(begin(), "");
}

TEST_F(Turns, TheUniqueIndexRefusalFromARacingConnectionIsAgentBusy) {
  // Another connection to the same file makes a running turn appear between the conditional
  // insert's check and its write (a trigger it installs inserts one first), so the unique
  // running-turn index, not the check, refuses the insert.
  auto other = db::Connection::open(root_.path() / "tarn.sqlite");
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->execute_batch(
      "CREATE TRIGGER racing_turn BEFORE INSERT ON turns WHEN NEW.id <> 'racer' BEGIN "
      "INSERT INTO turns (id, session_id, started_at) VALUES ('racer', NEW.session_id, 1); END;"));
  auto busy = sessions::begin_turn(db_, "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "AGENT_BUSY");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM turns"), 0) << "the failed statement left nothing";
  ASSERT_TRUE(other->execute_batch("DROP TRIGGER racing_turn;"));
  // Another constraint failure is passed on as it is.
  ASSERT_TRUE(other->execute_batch(
      "CREATE TRIGGER bad_turn BEFORE INSERT ON turns BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;"));
  auto refused = sessions::begin_turn(db_, "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
}

TEST_F(Turns, EndingStatusesAndNotifications) {
  struct Case {
    std::string given, stored;
    bool notify;
    std::optional<std::string> kind;
  } cases[] = {
      {"completed", "completed", true, "task.completed"},
      {"cancelled", "completed", true, "task.completed"},
      {"", "completed", true, "task.completed"},
      {"error", "error", true, "task.failed"},
      {"aborted", "aborted", true, std::nullopt},
      {"completed", "completed", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string t = begin();
    auto r = end(t, c.given, std::nullopt, c.notify, false, std::string("E1"));
    EXPECT_TRUE(r.ok) << c.given;
    EXPECT_EQ(col(t, "status"), c.stored) << c.given;
    EXPECT_EQ(col(t, "error_code"), "E1");
    EXPECT_NE(col(t, "ended_at"), "<null>");
    ASSERT_EQ(r.notification.has_value(), c.kind.has_value()) << c.given;
    if (c.kind) {
      EXPECT_EQ(r.notification->kind, *c.kind);
      EXPECT_EQ(r.notification->session_title, "Session S");
      EXPECT_EQ(r.notification->turn_id, t);
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM notifications WHERE turn_id = '" + t + "'"),
              c.kind ? 1 : 0);
  }
}

TEST_F(Turns, EndingTwiceChangesNothingTheSecondTime) {
  const std::string t = begin();
  ASSERT_TRUE(end(t, "error", std::nullopt, true, false, std::string("FIRST")).ok);
  const std::string ended = col(t, "ended_at");
  auto again = end(t, "completed", std::nullopt, true, false, std::string("SECOND"));
  EXPECT_FALSE(again.ok);
  EXPECT_FALSE(again.notification);
  EXPECT_EQ(col(t, "status || error_code || ended_at"), "errorFIRST" + ended);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM notifications"), 1);
  // An unknown turn is no failure.
  auto unknown = end("no-such-turn", "completed", nlohmann::json{{"inputTokens", 1}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.notification);
}

TEST_F(Turns, Usage) {
  // Without usage, the stored document's counts become the columns.
  std::string t = begin();
  ASSERT_TRUE(db_.conn.execute("UPDATE turns SET usage_json = ?1 WHERE id = ?2",
                               R"({"inputTokens":120,"outputTokens":30})", t));
  ASSERT_TRUE(end(t, "completed").ok);
  EXPECT_EQ(col(t, "input_tokens || '/' || output_tokens"), "120/30");

  // A given usage is merged in and written with its counts; fractions are no counts.
  t = begin();
  ASSERT_TRUE(end(t, "completed", nlohmann::json{{"inputTokens", 7}, {"outputTokens", 2.5}}).ok);
  EXPECT_EQ(col(t, "input_tokens || '/' || output_tokens"), "7/0");
  EXPECT_EQ(col(t, "usage_json"), R"({"inputTokens":7,"outputTokens":2.5})");

  // A JSON null is a usage value: it is stored as the text null.
  t = begin();
  ASSERT_TRUE(end(t, "completed", nlohmann::json(nullptr)).ok);
  EXPECT_EQ(col(t, "usage_json"), "null");

  // After the end: stored only when the merged document has operations.
  t = begin();
  ASSERT_TRUE(end(t, "completed").ok);
  auto late = end(t, "completed", nlohmann::json{{"inputTokens", 5}, {"outputTokens", 6}});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(col(t, "usage_json"), "<null>");
  nlohmann::json with_ops = {
      {"operationId", "op1"}, {"inputTokens", 5}, {"outputTokens", 6}, {"totalTokens", 11},
      {"operations", nlohmann::json::array({{{"operationId", "op1"},
                                             {"inputTokens", 5},
                                             {"outputTokens", 6},
                                             {"totalTokens", 11}}})}};
  late = end(t, "completed", with_ops);
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(late.notification);
  EXPECT_EQ(col(t, "input_tokens || '/' || output_tokens"), "5/6");
  EXPECT_NE(col(t, "usage_json").find("\"operations\""), std::string::npos);

  // A stored document that does not parse fails before anything is written.
  t = begin();
  ASSERT_TRUE(db_.conn.execute("UPDATE turns SET usage_json = '{oops' WHERE id = ?1", t));
  auto bad = sessions::end_turn_settling(db_, t, "completed", std::nullopt, std::nullopt, true,
                                         false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(col(t, "status"), "running");
}

TEST_F(Turns, TheCheckpointIsSettledAfterTheEnd) {
  auto streaming_then = [&](const std::string& id, bool finalise) {
    ASSERT_TRUE(sessions::append_message(db_, "s", reply(id, "partial", "streaming"), std::nullopt));
    if (finalise) {
      // The final form reached the index but the checkpoint of a later save is still there.
      ASSERT_TRUE(db_.conn.execute("UPDATE messages SET streaming = 0 WHERE id = ?1", id));
    }
  };
  struct Case {
    std::string name;
    bool finalise;
    std::string status;
    bool kept;
  } cases[] = {
      {"final in the index", true, "completed", false},
      {"still streaming", false, "completed", true},
      {"aborted leaves it", true, "aborted", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    streaming_then(id, c.finalise);
    ASSERT_TRUE(has_checkpoint()) << c.name;
    auto r = end(begin(), c.status);
    EXPECT_FALSE(r.recovered) << c.name;
    EXPECT_EQ(has_checkpoint(), c.kept) << c.name;
    std::filesystem::remove(root_.path() / "sessions" / "s.inflight.json");
  }
  // A checkpoint whose reply is not indexed stays for the recovery.
  transcripts::InflightRecord lone{1, "s", std::nullopt, "2026-01-01T00:00:00.000Z",
                                   text_record("lone", "assistant", "x")};
  ASSERT_TRUE(transcripts::write_inflight(root_.path(), "s", lone));
  end(begin(), "completed");
  EXPECT_TRUE(has_checkpoint());
  // With recovery asked for, the reply is recovered (force) and reported.
  const std::string t = begin();
  auto r = end(t, "completed", std::nullopt, true, true);
  ASSERT_TRUE(r.recovered);
  EXPECT_EQ(r.recovered->id, "lone");
  EXPECT_EQ(r.recovered->status, "aborted");
  EXPECT_FALSE(has_checkpoint());
}

TEST_F(Turns, AbortingTheRunningTurn) {
  auto none = sessions::abort_running_turn(db_, "s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string t = begin();
  auto aborted = sessions::abort_running_turn(db_, "s");
  ASSERT_TRUE(aborted) << error_of(aborted);
  EXPECT_EQ(*aborted, t);
  EXPECT_EQ(col(t, "status || ',' || error_code"), "aborted,TURN_ABORTED");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM notifications"), 0);
}

TEST_F(Turns, OwningTurns) {
  const std::string t = begin();
  ASSERT_TRUE(sessions::append_message(db_, "s", ui("u1", "user", "x"), t));
  ASSERT_TRUE(sessions::append_message(db_, "s", ui("u2", "user", "y"), std::nullopt));
  auto owners = sessions::owning_turns_for(
      db_, "s", {ui("u1", "user", ""), ui("u2", "user", ""), ui("u1", "user", ""), ui("zz", "user", "")});
  ASSERT_TRUE(owners) << error_of(owners);
  EXPECT_EQ(*owners, (std::map<std::string, std::string>{{"u1", t}}));
}

}  // namespace
}  // namespace sessions_test
