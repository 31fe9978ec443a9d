// Collaboration turns on a real database: the permission ceiling, claiming a queued message for
// a turn, settling it from the way the turn ended, and the one completion owed to its sender.
#include "sessions/collaboration/settlement.h"

#include <gtest/gtest.h>

#include <limits>

#include "fixture.h"
#include "sessions/append.h"
#include "sessions/collaboration/permissions.h"
#include "sessions/turns.h"

namespace collab_test {
namespace {

namespace settlement = session_collaboration::settlement;
namespace permissions = session_collaboration::permissions;

class Ceiling : public DbTest {};

TEST_F(Ceiling, EffectiveModeFollowsTheDefaultForInherit) {
  session("s");
  struct Case {
    std::optional<nlohmann::json> setting;
    std::string mode;
  } cases[] = {
      {nlohmann::json{{"defaultPermissionMode", "auto"}}, "auto"},
      {nlohmann::json{{"defaultPermissionMode", "accept-edits"}}, "accept-edits"},
      {std::nullopt, "ask"},
      {nlohmann::json{{"other", 1}}, "ask"},
      {nlohmann::json{{"defaultPermissionMode", 2}}, "ask"},
      {nlohmann::json{{"defaultPermissionMode", "Auto"}}, "ask"},
      {nlohmann::json{{"defaultPermissionMode", "inherit"}}, "ask"},
      {nlohmann::json("not an object"), "ask"},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      ASSERT_TRUE(db_.set_setting("app", *c.setting));
    } else {
      ASSERT_TRUE(db_.kv_delete("app", "app"));
    }
    auto m = permissions::effective_mode(db_, "s");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, c.mode) << (c.setting ? c.setting->dump() : "none");
  }
  exec("UPDATE sessions SET permission_mode = 'accept-edits'");
  EXPECT_EQ(*permissions::effective_mode(db_, "s"), "accept-edits");
  auto missing = permissions::effective_mode(db_, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "NOT_FOUND: session nosuch");
}

TEST_F(Ceiling, TargetsWithinTheCeilingAndInAgentMode) {
  const std::string kAbove =
      "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization";
  const std::string kMode = "PERMISSION_DENIED: session communication requires Agent mode";
  struct Case {
    std::string target_mode, session_mode, ceiling, error;
  } cases[] = {
      {"ask", "agent", "accept-edits", ""},
      {"accept-edits", "agent", "accept-edits", ""},
      {"auto", "agent", "accept-edits", kAbove},
      {"auto", "agent", "auto", ""},
      {"accept-edits", "agent", "ask", kAbove},
      {"ask", "agent", "ask", ""},
      {"ask", "agent", "bogus", ""},
      {"auto", "agent", "bogus", kAbove},
      {"ask", "plan", "auto", kMode},
      {"ask", "goal", "auto", kMode},
      {"ask", "chat", "auto", kMode},  // stored "chat" is plan
      {"auto", "plan", "ask", kAbove},  // the ceiling comes first
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    session(id, "t", 1000, c.session_mode);
    exec("UPDATE sessions SET permission_mode = '" + c.target_mode + "' WHERE id = '" + id + "'");
    auto r = permissions::check_target(db_, id, c.ceiling);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << id << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().message, c.error) << id;
    }
  }
}

class Settlement : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("src", "Sender");
    session("dst", "Worker");
    session("third");
  }
  Result<std::string> claim(const std::string& message, const std::string& session = "dst") {
    return settlement::begin_turn(db_, session, message, std::string("prov"), std::nullopt);
  }
  void end(const std::string& turn, const std::string& status,
           std::optional<std::string> code = std::nullopt) {
    auto r = sessions::end_turn_settling(db_, turn, status, code, std::nullopt, false, false);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::optional<session_collaboration::repository::Message> settle(const std::string& turn) {
    auto r = settlement::settle_turn(db_, turn);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  void assistant(const std::string& turn, const std::string& id, const std::string& text) {
    sessions::UiMessage m;
    m.id = id;
    m.role = "assistant";
    m.content = text;
    m.created_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(sessions::append_message(db_, "dst", m, turn));
  }
  std::string status(const std::string& id) {
    return text("SELECT status FROM session_collaboration_messages WHERE id = '" + id + "'");
  }
};

TEST_F(Settlement, ClaimingRefusals) {
  message({.id = "q"});
  message({.id = "elsewhere", .target = "third"});
  message({.id = "running", .status = "running"});
  message({.id = "auto", .ceiling = "auto"});
  struct Case {
    std::string message, error;
  } cases[] = {
      {"nosuch", "NOT_FOUND: session message"},
      {"elsewhere", "PERMISSION_DENIED: message belongs to another session"},
      {"running", "CONFLICT: session message already claimed or settled"},
  };
  for (const auto& c : cases) {
    auto r = claim(c.message);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM turns"), 0);

  // The target's mode was raised above the message's ceiling after sending.
  exec("UPDATE sessions SET permission_mode = 'auto' WHERE id = 'dst'");
  auto above = claim("q");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message,
            "PERMISSION_DENIED: target permission mode exceeds the sending session's "
            "authorization");
  EXPECT_TRUE(claim("auto")) << "a ceiling of auto admits it";
  // Busy: the turn row of the failed claim is rolled back, the message stays queued.
  exec("UPDATE sessions SET permission_mode = 'inherit' WHERE id = 'dst'");
  auto busy = claim("q");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "AGENT_BUSY");
  EXPECT_EQ(status("q"), "queued");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM turns"), 1);
}

TEST_F(Settlement, AClaimBindsTheMessageToItsTurnOnce) {
  message({.id = "q"});
  auto turn = claim("q");
  ASSERT_TRUE(turn) << turn.error().message;
  EXPECT_EQ(status("q"), "running");
  EXPECT_EQ(text("SELECT turn_id FROM session_collaboration_messages WHERE id = 'q'"), *turn);
  EXPECT_EQ(text("SELECT provider_id FROM turns"), "prov");
  end(*turn, "completed");
  auto again = claim("q");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "CONFLICT: session message already claimed or settled");
}

TEST_F(Settlement, SettlingFollowsTheTurnsEnd) {
  const std::string long_text = std::string(11999, 'x') + "éyz" + std::string(2998, 'w');
  struct Case {
    std::string name, turn_status;
    std::optional<std::string> reply;  // the turn's last assistant message
    std::optional<std::string> code;
    std::string status;
    std::optional<std::string> result;
  } cases[] = {
      {"completed", "completed", std::string("the answer"), std::nullopt, "completed",
       std::string("the answer")},
      {"cut to 12000", "completed", long_text, std::nullopt, "completed",
       std::string(11999, 'x') + "é"},
      {"no reply", "completed", std::nullopt, std::nullopt, "completed", std::nullopt},
      {"error", "error", std::string("partial"), std::string("BOOM"), "failed", std::nullopt},
      {"aborted", "aborted", std::nullopt, std::string("TURN_ABORTED"), "cancelled", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    message({.id = id, .source = "src", .target = "dst"});
    auto turn = claim(id);
    ASSERT_TRUE(turn) << c.name << ": " << turn.error().message;
    if (c.reply) {
      assistant(*turn, id + "-early", "earlier reply");
      assistant(*turn, id + "-last", *c.reply);
    }
    EXPECT_FALSE(settle(*turn)) << c.name << ": nothing is settled while the turn runs";
    EXPECT_EQ(status(id), "running");
    end(*turn, c.turn_status, c.code);
    EXPECT_FALSE(settle(*turn)) << c.name << ": no completion was asked for";
    EXPECT_EQ(status(id), c.status) << c.name;
    EXPECT_EQ(text("SELECT result FROM session_collaboration_messages WHERE id = '" + id + "'"),
              c.result.value_or("<null>"))
        << c.name;
    EXPECT_EQ(text("SELECT error FROM session_collaboration_messages WHERE id = '" + id + "'"),
              c.code.value_or("<null>"))
        << c.name;
  }
  // A turn that claimed nothing settles nothing.
  exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('plain','dst','completed',1)");
  EXPECT_FALSE(settle("plain"));
}

TEST_F(Settlement, TheCompletionIsRecordedOnce) {
  message({.id = "m", .hops = 3, .notify = true, .ceiling = "accept-edits"});
  auto turn = claim("m");
  ASSERT_TRUE(turn) << turn.error().message;
  assistant(*turn, "r", "done it");
  end(*turn, "completed");
  auto first = settle(*turn);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "completion");
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(first->source_session_id, "dst");
  EXPECT_EQ(first->source_title, "Target");  // the message's stored target title
  EXPECT_EQ(first->target_session_id, "src");
  EXPECT_EQ(first->target_title, "Sender");  // the sender's current title
  EXPECT_EQ(first->reply_to_message_id, "m");
  EXPECT_EQ(first->remaining_hops, 2);
  EXPECT_EQ(first->permission_ceiling, "accept-edits");
  EXPECT_FALSE(first->notify_on_completion);
  EXPECT_EQ(first->content, R"({"error":null,"messageId":"m","result":"done it","sessionId":"dst",)"
                            R"("status":"completed","turnId":")" +
                                *turn + R"("})");
  EXPECT_EQ(text("SELECT idempotency_key FROM session_collaboration_messages WHERE kind = "
                 "'completion'"),
            "completion:m");
  auto second = settle(*turn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM session_collaboration_messages WHERE kind = "
                    "'completion'"),
            1);
}

TEST_F(Settlement, CallbackEdges) {
  using session_collaboration::repository::Message;
  auto make = [](std::string kind, bool notify, int64_t hops) {
    Message m;
    m.id = "x-" + kind + std::to_string(hops);
    m.plugin_id = "plug";
    m.source_session_id = "src";
    m.target_session_id = "dst";
    m.target_title = "Worker";
    m.kind = std::move(kind);
    m.status = "failed";
    m.notify_on_completion = notify;
    m.remaining_hops = hops;
    m.permission_ceiling = "ask";
    return m;
  };
  EXPECT_FALSE(*settlement::callback(db_, make("task", false, 5)));
  EXPECT_FALSE(*settlement::callback(db_, make("completion", true, 5)));
  // Hops below zero are stored as they come; the smallest value does not wrap.
  auto low = settlement::callback(db_, make("task", true, 0));
  ASSERT_TRUE(low && *low) << (low ? "" : low.error().message);
  EXPECT_EQ((*low)->remaining_hops, -1);
  auto floor = settlement::callback(db_, make("message", true, std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(floor && *floor);
  EXPECT_EQ((*floor)->remaining_hops, std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*floor)->content.find(R"("result":null)") != std::string::npos, true);
  // A deleted sender gets nothing.
  delete_session("src");
  EXPECT_FALSE(*settlement::callback(db_, make("task", true, 7)));
}

TEST_F(Settlement, SettlingOverwritesAnyStatusAndAMissingTurnFails) {
  message({.id = "m"});
  auto turn = claim("m");
  ASSERT_TRUE(turn);
  end(*turn, "error", std::string("E"));
  exec("UPDATE session_collaboration_messages SET status = 'interrupted' WHERE id = 'm'");
  settle(*turn);
  EXPECT_EQ(status("m"), "failed");
  // The message names a turn row that is gone.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM turns; PRAGMA foreign_keys = ON;");
  auto gone = settlement::settle_turn(db_, *turn);
  ASSERT_FALSE(gone);
}

}  // namespace
}  // namespace collab_test
