// Session configuration and project moves on a real database: the mode rule, the vocabulary
// checks, the plan gate (running turns, pending approvals, queued plan runs, expiry), the
// summary read back, and moves between projects.
#include "sessions/configure.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "timestamps.h"
#include "sessions/plans/approval.h"

namespace sessions_test {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

class Configure : public SessionDb {
 protected:
  void SetUp() override {
    SessionDb::SetUp();
    add_session("s", "title", 1000);
  }
  Result<std::optional<sessions::SessionSummary>> configure(const std::string& mode, Opt provider = {},
                                                            Opt model = {}, Opt thinking = {},
                                                            Opt permission = {},
                                                            const std::string& id = "s") {
    auto r = sessions::configure_session_with_thinking(db_, id, mode, provider, model, thinking,
                                                       permission);
    if (!r) return std::unexpected(std::move(r.error()));
    if (std::holds_alternative<sessions::NotFound>(*r)) return std::optional<sessions::SessionSummary>();
    return std::optional<sessions::SessionSummary>(std::get<sessions::SessionSummary>(*r));
  }
  std::string row() {
    return query_text(
        "SELECT mode || '|' || COALESCE(provider_id, '-') || '|' || COALESCE(model_id, '-') || "
        "'|' || thinking_level || '|' || permission_mode FROM sessions WHERE id = 's'");
  }
  void approval(const std::string& id, const std::string& status, std::optional<int64_t> expires,
                Opt execution = {}) {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
        "status, created_at, updated_at, expires_at, execution_state) "
        "VALUES (?1, 's', 'turn', ?1 || '-call', '{}', ?2, 1, 1, ?3, ?4)",
        id, status, expires, execution));
  }
};

TEST_F(Configure, ModesAndValues) {
  auto r = configure("chat");
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ((*r)->mode, "plan");
  EXPECT_EQ(row(), "plan|-|-|off|inherit");
  EXPECT_GT(query_int("SELECT updated_at FROM sessions"), 1000);

  r = configure("goal", std::string("p"), std::string("m"), std::string("high"),
                std::string("auto"));
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ(row(), "goal|p|m|high|auto");
  EXPECT_EQ((*r)->provider_id, "p");
  EXPECT_EQ((*r)->thinking_level, "high");
  // Values not given stay as they are.
  r = configure("agent");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(row(), "agent|p|m|high|auto");

  struct Bad {
    std::string mode;
    Opt thinking, permission;
    std::string error;
  } bad[] = {
      {"Agent", {}, {}, "mode must be plan or agent"},
      {" plan", {}, {}, "mode must be plan or agent"},
      {"", {}, {}, "mode must be plan or agent"},
      {"agent", std::string("huge"), {}, "thinkingLevel must be one of off, minimal, low, medium, "
                                         "high, xhigh, max, omit"},
      {"agent", {}, std::string("Auto"),
       "permissionMode must be one of inherit, ask, accept-edits, auto"},
  };
  for (const auto& b : bad) {
    const int64_t before = query_int("SELECT updated_at FROM sessions");
    auto f = configure(b.mode, {}, {}, b.thinking, b.permission);
    ASSERT_FALSE(f) << b.mode;
    EXPECT_EQ(f.error().message, b.error);
    EXPECT_EQ(row(), "agent|p|m|high|auto");
    EXPECT_EQ(query_int("SELECT updated_at FROM sessions"), before);
  }

  auto absent = configure("agent", {}, {}, {}, {}, "nosuch");
  ASSERT_TRUE(absent) << error_of(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(Configure, TheGateBlocksChangesWhileTheSessionIsBusy) {
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 1)"));
  struct Case {
    std::string name, mode;
    Opt provider, model, thinking, permission;
    bool blocked;
  } cases[] = {
      {"stored values repeated", "agent", {}, {}, std::string("off"), std::string("inherit"),
       false},
      {"mode", "plan", {}, {}, {}, {}, true},
      {"provider over null", "agent", std::string("p"), {}, {}, {}, true},
      {"model over null", "agent", {}, std::string("m"), {}, {}, true},
      {"thinking", "agent", {}, {}, std::string("low"), {}, true},
      {"permission", "agent", {}, {}, {}, std::string("ask"), true},
  };
  for (const auto& c : cases) {
    auto r = configure(c.mode, c.provider, c.model, c.thinking, c.permission);
    if (c.blocked) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, "PLAN_CONFIGURATION_BLOCKED") << c.name;
      EXPECT_EQ(row(), "agent|-|-|off|inherit") << c.name;
    } else {
      EXPECT_TRUE(r && *r) << c.name << ": " << error_of(r);
    }
  }
  // The stored mode is compared as stored: "chat" in the row differs from the normalised "plan".
  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET mode = 'chat'"));
  auto r = configure("chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "PLAN_CONFIGURATION_BLOCKED");
}

TEST_F(Configure, PendingApprovalsAndPlanRunsBlockUntilTheyExpireOrEnd) {
  const int64_t now = db::now_ms();
  approval("pending", "pending", now + 60'000);
  auto r = configure("agent", {}, {}, std::string("high"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "PLAN_CONFIGURATION_BLOCKED");
  EXPECT_EQ(row(), "agent|-|-|off|inherit");

  // Overdue: the gate expires it first, then lets the change through.
  ASSERT_TRUE(db_.conn.execute("UPDATE plan_approvals SET expires_at = ?1", now - 1));
  r = configure("agent", {}, {}, std::string("high"));
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ(query_text("SELECT status || ',' || error_code || ',' || version FROM plan_approvals"),
            "expired,PLAN_APPROVAL_TIMEOUT,2");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM audit_log WHERE kind = 'plan_approval_expired'"), 1);

  // A plan run that is queued blocks too; a completed one does not.
  approval("run", "approved", nullopt, std::string("queued"));
  EXPECT_FALSE(configure("plan"));
  ASSERT_TRUE(db_.conn.execute("UPDATE plan_approvals SET execution_state = 'completed' WHERE "
                               "request_id = 'run'"));
  EXPECT_TRUE(configure("plan"));
}

TEST(PlanExpiry, OverdueApprovalsAreExpiredWithOneAuditRecordEach) {
  test_files::TempDir tmp("velt-plan-expiry");
  auto db = db::model::Database::open(tmp.path() / "tarn.sqlite");
  ASSERT_TRUE(db);
  const int64_t now = db::now_ms();
  ASSERT_TRUE(db->conn.execute(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('a','',1,1),('b','',1,1),"
      "('c','',1,1),('d','',1,1)"));
  struct Row {
    std::string id, session;
    std::optional<int64_t> expires;
  } rows[] = {{"due-a", "a", now - 5}, {"due-b", "b", now - 1},
              {"later", "c", now + 60'000}, {"never", "d", nullopt}};
  for (const auto& r : rows) {
    ASSERT_TRUE(db->conn.execute(
        "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
        "status, created_at, updated_at, expires_at) VALUES (?1, ?2, 'tn', ?1, '{}', ?3, 1, 1, ?4)",
        r.id, r.session, "pending", r.expires));
  }
  auto expired = plans::approval::expire_pending_approvals(*db);
  ASSERT_TRUE(expired) << expired.error().message;
  ASSERT_EQ(expired->size(), 2u);
  EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM plan_approvals WHERE status = 'expired'"),
            2);
  auto st = db->conn.prepare(
      "SELECT payload_json FROM audit_log WHERE kind = 'plan_approval_expired' AND session_id = "
      "'a'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(std::string(st->column_text(0)),
            R"({"errorCode":"PLAN_APPROVAL_TIMEOUT","proposalId":"due-a","sessionId":"a",)"
            R"("status":"expired","toolCallId":"due-a","turnId":"tn"})");
}

class Move : public SessionDb {
 protected:
  void SetUp() override {
    SessionDb::SetUp();
    add_session("s");
  }
  sessions::MoveOutcome move(Opt path, const std::string& id = "s") {
    auto r = sessions::move_session_project(db_, id, path);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : sessions::MoveOutcome(sessions::NotFound{});
  }
};

TEST_F(Move, AttachReuseAndDetach) {
  const std::string dir = root_.path().string();
  auto moved = move(" " + dir + " ");
  ASSERT_TRUE(std::holds_alternative<sessions::SessionSummary>(moved));
  EXPECT_EQ(std::get<sessions::SessionSummary>(moved).project_path, dir);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 1);
  ASSERT_TRUE(db_.conn.execute("UPDATE projects SET last_opened_at = 42"));

  add_session("t");
  moved = move(dir, "t");
  ASSERT_TRUE(std::holds_alternative<sessions::SessionSummary>(moved));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(query_int("SELECT last_opened_at FROM projects"), 42);

  moved = move(nullopt);
  ASSERT_TRUE(std::holds_alternative<sessions::SessionSummary>(moved));
  EXPECT_FALSE(std::get<sessions::SessionSummary>(moved).project_path);
  EXPECT_EQ(query_text("SELECT project_id FROM sessions WHERE id = 's'"), "<null>");
}

TEST_F(Move, RefusalsAndFailures) {
  EXPECT_TRUE(std::holds_alternative<sessions::NotFound>(move(std::string("/x"), "nosuch")));
  add_session("deleted", "d", 1000, true);
  EXPECT_TRUE(std::holds_alternative<sessions::NotFound>(move(std::string("/x"), "deleted")));
  auto blank = sessions::move_session_project(db_, "s", std::string(" \t"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "project path required");
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 1)"));
  EXPECT_TRUE(std::holds_alternative<sessions::Busy>(move(std::string("/somewhere"))));
  EXPECT_EQ(query_text("SELECT project_id FROM sessions WHERE id = 's'"), "<null>");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 0);
}

}  // namespace
}  // namespace sessions_test
