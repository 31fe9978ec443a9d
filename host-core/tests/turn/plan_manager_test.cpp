// The plan manager on a real database and workspace: the life of a plan from entering the mode
// to a finished execution, every refusal of the state machine as tables (rows and files checked
// unchanged), repeated decisions, stale versions, expiry at its exact instant, aborts, the
// one-pending rule against a second connection, a repeated tool call id, and what a restart
// leaves of plans in flight.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "common/files.h"
#include "db/connection.h"
#include "db/model.h"
#include "db/plan_approvals.h"
#include "text/uuid.h"
#include "timestamps.h"
#include "sessions/plans/approval.h"
#include "turn/plans/execution.h"
#include "turn/plans/manager.h"
#include "sessions/plans/repository.h"

namespace {

namespace fs = std::filesystem;
using plans::model::PlanManager;
using plans::model::PlanProposal;
using plans::model::PlanResolveInput;
using plans::model::PlanSubmitInput;

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}
std::string outcome(const Status& r) { return r ? "ok" : r.error().message; }

class PlanManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(ws());
    auto opened = db::model::Database::open(db_path());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    add_session("s");
    add_turn("t1", "s", "running");
  }

  fs::path db_path() const { return tmp_.path() / "tarn.sqlite"; }
  fs::path ws() const { return tmp_.path() / "ws"; }

  void add_session(const std::string& id, const std::string& mode = "agent") {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES (?1, 't', ?2, 1, 1)",
        id, mode));
  }
  void add_turn(const std::string& id, const std::string& session, const std::string& status) {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 1)", id,
        session, status));
  }

  int64_t query_int(const std::string& sql) {
    auto v = db_.conn.query_i64(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  std::string query_text(const std::string& sql) {
    auto st = db_.conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    auto r = st->step();
    if (!r || !*r) return "<no row>";
    if (st->is_null(0)) return "<null>";
    return std::string(st->column_text(0));
  }
  // mode|permission_mode of a session.
  std::string session_row(const std::string& id = "s") {
    return query_text("SELECT mode || '|' || permission_mode FROM sessions WHERE id = '" + id +
                      "'");
  }
  // status|version|execution_state|error_code of a proposal.
  std::string proposal_row(const std::string& id) {
    return query_text(
        "SELECT status || '|' || version || '|' || COALESCE(execution_state, '-') || '|' || "
        "COALESCE(error_code, '-') FROM plan_approvals WHERE request_id = '" +
        id + "'");
  }
  int64_t audits(const std::string& kind) {
    return query_int("SELECT COUNT(*) FROM audit_log WHERE kind = '" + kind + "'");
  }
  std::vector<std::string> plan_files(const std::string& kind = "plan") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws() / ".tarn" / kind, ec))
      out.push_back(e.path().filename());
    return out;
  }

  PlanSubmitInput submission(const std::string& call = "c1", const std::string& kind = "plan",
                             const std::string& turn = "t1", const std::string& session = "s") {
    return PlanSubmitInput{.workspace = ws().string(),
                           .session_id = session,
                           .turn_id = turn,
                           .tool_call_id = call,
                           .kind = kind,
                           .title = "  Add login  ",
                           .markdown = "# Plan\n\n1. Do it\n",
                           .question = " Proceed? "};
  }
  // Enters plan mode and submits; the new proposal.
  PlanProposal entered_and_submitted(const std::string& call = "c1",
                                     const std::string& kind = "plan") {
    auto e = PlanManager::enter(db_, "s", "t1", call + "-enter", kind);
    EXPECT_TRUE(e) << outcome(e);
    auto p = PlanManager::submit(db_, submission(call, kind));
    EXPECT_TRUE(p) << outcome(p);
    return p ? *p : PlanProposal{};
  }
  PlanResolveInput decision(const PlanProposal& p, const std::string& action,
                            std::optional<std::string> target = std::string("ask")) {
    return PlanResolveInput{.version = p.version,
                            .proposal_id = p.id,
                            .session_id = p.session_id,
                            .turn_id = p.turn_id,
                            .tool_call_id = p.tool_call_id,
                            .action = action,
                            .workspace = ws().string(),
                            .target_permission_mode = std::move(target)};
  }

  test_files::TempDir tmp_{"velt-plan-manager"};
  db::model::Database db_;
};

TEST_F(PlanManagerTest, ThePlanLifeCycle) {
  auto state = PlanManager::state_for_session(db_, "s");
  EXPECT_EQ(outcome(state), "ok");
  EXPECT_EQ(*state, "inactive");

  ASSERT_EQ(outcome(PlanManager::enter(db_, "s", "t1", "enter-call", "plan")), "ok");
  EXPECT_EQ(session_row(), "plan|inherit");
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "planning");
  EXPECT_EQ(query_text("SELECT payload_json FROM audit_log WHERE kind = 'plan_entered'"),
            R"({"kind":"plan","mode":"plan","sessionId":"s","toolCallId":"enter-call",)"
            R"("turnId":"t1"})");

  auto submitted = PlanManager::submit(db_, submission());
  ASSERT_TRUE(submitted) << outcome(submitted);
  const PlanProposal& p = *submitted;
  EXPECT_TRUE(text::is_uuid_v4_text(p.id)) << p.id;
  EXPECT_EQ(p.status, "pending");
  EXPECT_EQ(p.kind, "plan");
  EXPECT_EQ(p.title, "Add login");
  EXPECT_EQ(p.question, "Proceed?");
  EXPECT_EQ(p.plan, "# Plan\n\n1. Do it\n");
  EXPECT_EQ(p.markdown, p.plan);
  EXPECT_EQ(p.version, 1);
  EXPECT_FALSE(p.resolved_at || p.action || p.execution_id || p.error_code);
  EXPECT_EQ(query_int("SELECT expires_at - created_at FROM plan_approvals"), 1'800'000);
  ASSERT_TRUE(p.artifact);
  EXPECT_EQ(test_files::read(ws() / p.artifact->relative_path), p.plan);
  // The plan file is recorded as written by the turn.
  EXPECT_EQ(query_text("SELECT path || '|' || op || '|' || turn_id FROM artifacts"),
            p.artifact->relative_path + "|write|t1");
  auto submitted_audit =
      nlohmann::json::parse(query_text("SELECT payload_json FROM audit_log WHERE kind = "
                                       "'plan_submitted'"));
  EXPECT_EQ(submitted_audit["artifact"], plans::model::to_json(*p.artifact));
  EXPECT_EQ(submitted_audit["title"], "Add login");
  EXPECT_EQ(submitted_audit["proposalId"], p.id);
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "awaiting_approval");
  auto pending = PlanManager::pending_for_session(db_, std::string("s"));
  ASSERT_TRUE(pending && pending->size() == 1u);
  EXPECT_EQ(pending->front(), p);

  auto resolved = PlanManager::resolve(db_, decision(p, "approve", "accept-edits"));
  ASSERT_TRUE(resolved) << outcome(resolved);
  EXPECT_EQ(resolved->status, "approved");
  EXPECT_EQ(resolved->action, "approve");
  EXPECT_EQ(resolved->target_permission_mode, "accept-edits");
  ASSERT_TRUE(resolved->execution);
  const plans::model::PlanExecution& queued = *resolved->execution;
  EXPECT_EQ(queued.state, "queued");
  EXPECT_EQ(queued.proposal_id, p.id);
  EXPECT_EQ(queued.artifact, *p.artifact);
  EXPECT_EQ(resolved->proposal.version, 2);
  EXPECT_EQ(session_row(), "agent|accept-edits");
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "inactive");
  EXPECT_EQ(audits("plan_approval_resolved"), 1);

  auto listed = PlanManager::queued_executions(db_, std::nullopt);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front(), queued);
  EXPECT_TRUE(PlanManager::queued_executions(db_, std::string("other"))->empty());

  auto claimed = PlanManager::claim_execution(db_, queued.id);
  ASSERT_TRUE(claimed) << outcome(claimed);
  EXPECT_EQ(claimed->state, "running");
  EXPECT_EQ(outcome(PlanManager::claim_execution(db_, queued.id)), "PLAN_EXECUTION_STALE");
  EXPECT_TRUE(PlanManager::queued_executions(db_, std::nullopt)->empty());

  auto done = PlanManager::finish_execution(db_, queued.id, "completed", std::string("IGNORED"));
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_EQ(done->state, "completed");
  EXPECT_EQ(proposal_row(p.id), "approved|4|completed|-");
  // Finishing again: the same state returns the stored execution, the other one conflicts.
  auto again = PlanManager::finish_execution(db_, queued.id, "completed", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(outcome(PlanManager::finish_execution(db_, queued.id, "interrupted", std::nullopt)),
            "PLAN_EXECUTION_CONFLICT");
  EXPECT_EQ(proposal_row(p.id), "approved|4|completed|-");
  EXPECT_EQ(audits("plan_execution_claimed"), 1);
  EXPECT_EQ(audits("plan_execution_finished"), 1);
}

TEST_F(PlanManagerTest, GoalsTakeTheirOwnFolderAndKind) {
  auto p = entered_and_submitted("g1", "goal");
  EXPECT_EQ(p.kind, "goal");
  ASSERT_TRUE(p.artifact);
  EXPECT_EQ(p.artifact->relative_path.rfind(".tarn/goal/", 0), 0u);
  EXPECT_EQ(plan_files("goal").size(), 1u);
  auto r = PlanManager::resolve(db_, decision(p, "approve", "auto"));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->execution->kind, "goal");
  EXPECT_EQ(session_row(), "agent|auto");
}

TEST_F(PlanManagerTest, EnterRefusals) {
  add_session("gone");
  add_session("busy");
  add_turn("tb", "busy", "running");
  // An approved plan of "busy" still queued keeps it out of a contract mode.
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at, execution_id, execution_state) VALUES ('q', 'busy', 'tb', "
      "'qc', 'x', 'approved', 1, 1, 'e', 'queued')"));
  add_session("planning", "plan");
  add_session("chatting", "chat");
  add_turn("ended", "s", "completed");
  struct Case {
    std::string session, turn, call, kind, code;
  } cases[] = {
      {" ", "t1", "c", "plan", "PLAN_INVALID_ARGUMENT"},
      {"s", "", "c", "plan", "PLAN_INVALID_ARGUMENT"},
      {"s", "t1", " \t", "plan", "PLAN_INVALID_ARGUMENT"},
      {"s", "t1", "c", "Plan", "PLAN_INVALID_ARGUMENT"},
      {"s", "t1", "c", " goal", "PLAN_INVALID_ARGUMENT"},
      {"nosuch", "t1", "c", "plan", "PLAN_SESSION_NOT_FOUND"},
      {"planning", "t1", "c", "goal", "PLAN_ALREADY_ACTIVE"},
      {"chatting", "t1", "c", "plan", "PLAN_ALREADY_ACTIVE"},  // "chat" reads as plan mode
      {"s", "ended", "c", "plan", "PLAN_APPROVAL_STALE"},
      {"s", "tb", "c", "plan", "PLAN_APPROVAL_STALE"},  // another session's turn
      {"gone", "t1", "c", "plan", "PLAN_APPROVAL_STALE"},
      {"busy", "tb", "c", "plan", "PLAN_APPROVAL_STALE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(PlanManager::enter(db_, c.session, c.turn, c.call, c.kind)), c.code)
        << c.session << "/" << c.turn << "/" << c.kind;
  }
  EXPECT_EQ(session_row("s"), "agent|inherit");
  EXPECT_EQ(session_row("busy"), "agent|inherit");
  EXPECT_EQ(audits("plan_entered"), 0);
}

TEST_F(PlanManagerTest, SubmitRefusalsWriteNoRowAndNoFile) {
  ASSERT_EQ(outcome(PlanManager::enter(db_, "s", "t1", "e", "plan")), "ok");
  add_session("agent-only");
  add_turn("ta", "agent-only", "running");
  add_turn("done", "s", "completed");
  struct Case {
    std::string name;
    std::function<void(PlanSubmitInput&)> change;
    std::string code;
  } cases[] = {
      {"blank question", [](auto& in) { in.question = " \n "; }, "PLAN_INVALID_ARGUMENT"},
      {"blank title", [](auto& in) { in.title = ""; }, "PLAN_INVALID_ARGUMENT"},
      {"blank markdown", [](auto& in) { in.markdown = "\t"; }, "PLAN_INVALID_ARGUMENT"},
      {"blank tool call", [](auto& in) { in.tool_call_id = " "; }, "PLAN_INVALID_ARGUMENT"},
      {"kind Plan", [](auto& in) { in.kind = "Plan"; }, "PLAN_INVALID_ARGUMENT"},
      {"too large", [](auto& in) { in.markdown = std::string(524'289, 'x'); },
       "PLAN_MARKDOWN_TOO_LARGE"},
      {"missing session", [](auto& in) { in.session_id = "nosuch"; }, "PLAN_SESSION_NOT_FOUND"},
      {"agent mode",
       [](auto& in) {
         in.session_id = "agent-only";
         in.turn_id = "ta";
       },
       "PLAN_NOT_ACTIVE"},
      {"goal into plan mode", [](auto& in) { in.kind = "goal"; }, "PLAN_KIND_MISMATCH"},
      {"turn not running", [](auto& in) { in.turn_id = "done"; }, "PLAN_APPROVAL_STALE"},
      {"turn of another session", [](auto& in) { in.turn_id = "ta"; }, "PLAN_APPROVAL_STALE"},
      {"no workspace", [this](auto& in) { in.workspace = (ws() / "missing").string(); },
       "PLAN_WORKSPACE_REQUIRED"},
  };
  for (const auto& c : cases) {
    PlanSubmitInput in = submission();
    c.change(in);
    EXPECT_EQ(outcome(PlanManager::submit(db_, in)), c.code) << c.name;
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM plan_approvals"), 0);
  EXPECT_TRUE(plan_files().empty());

  // One pending proposal per session: the second submission writes no file either.
  ASSERT_EQ(outcome(PlanManager::submit(db_, submission("c1"))), "ok");
  EXPECT_EQ(outcome(PlanManager::submit(db_, submission("c2"))), "PLAN_ALREADY_PENDING");
  EXPECT_EQ(plan_files().size(), 1u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM plan_approvals"), 1);
}

TEST_F(PlanManagerTest, ARepeatedToolCallIdLeavesNeitherRowNorFile) {
  auto first = entered_and_submitted("c1");
  ASSERT_EQ(outcome(PlanManager::resolve(db_, decision(first, "reject"))), "ok");
  ASSERT_EQ(plan_files().size(), 1u);
  auto again = PlanManager::submit(db_, submission("c1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: plan_approvals.tool_call_id");
  EXPECT_EQ(plan_files().size(), 1u);  // the second file was deleted again
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM plan_approvals"), 1);
  EXPECT_EQ(audits("plan_submitted"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 1);
}

TEST_F(PlanManagerTest, ResolveRefusalsChangeNothing) {
  auto p = entered_and_submitted();
  ASSERT_TRUE(p.artifact);
  struct Case {
    std::string name;
    std::function<void(PlanResolveInput&)> change;
    std::string code;
  } cases[] = {
      {"unknown proposal", [](auto& in) { in.proposal_id = "nosuch"; }, "PLAN_NOT_FOUND"},
      {"other session", [](auto& in) { in.session_id = "x"; }, "PLAN_APPROVAL_STALE"},
      {"other turn", [](auto& in) { in.turn_id = "x"; }, "PLAN_APPROVAL_STALE"},
      {"other tool call", [](auto& in) { in.tool_call_id = "x"; }, "PLAN_APPROVAL_STALE"},
      {"action Approve", [](auto& in) { in.action = "Approve"; }, "PLAN_INVALID_ACTION"},
      {"action request_changes", [](auto& in) { in.action = "request_changes"; },
       "PLAN_INVALID_ACTION"},
      {"no target", [](auto& in) { in.target_permission_mode.reset(); },
       "PLAN_PERMISSION_MODE_REQUIRED"},
      {"target inherit", [](auto& in) { in.target_permission_mode = "inherit"; },
       "PLAN_PERMISSION_MODE_INVALID"},
      {"target Ask", [](auto& in) { in.target_permission_mode = "Ask"; },
       "PLAN_PERMISSION_MODE_INVALID"},
      {"target 'auto '", [](auto& in) { in.target_permission_mode = "auto "; },
       "PLAN_PERMISSION_MODE_INVALID"},
      {"version one lower", [](auto& in) { *in.version -= 1; }, "PLAN_APPROVAL_STALE"},
      {"version one higher, reject",
       [](auto& in) {
         *in.version += 1;
         in.action = "reject";
       },
       "PLAN_APPROVAL_STALE"},
      {"no workspace", [](auto& in) { in.workspace.reset(); }, "PLAN_WORKSPACE_REQUIRED"},
      {"workspace without the file",
       [this](auto& in) {
         fs::create_directories(tmp_.path() / "other/.tarn/plan");
         in.workspace = (tmp_.path() / "other").string();
       },
       "PLAN_ARTIFACT_NOT_READY"},
  };
  for (const auto& c : cases) {
    PlanResolveInput in = decision(p, "approve");
    c.change(in);
    EXPECT_EQ(outcome(PlanManager::resolve(db_, in)), c.code) << c.name;
    EXPECT_EQ(proposal_row(p.id), "pending|1|-|-") << c.name;
    EXPECT_EQ(session_row(), "plan|inherit") << c.name;
  }

  // Conditions of the row and the session, arranged directly.
  struct RowCase {
    std::string name, arrange, undo, code;
  } rows[] = {
      {"artifact columns incomplete", "UPDATE plan_approvals SET artifact_sha256 = NULL",
       "UPDATE plan_approvals SET artifact_sha256 = '" + p.artifact->sha256 + "'",
       "PLAN_ARTIFACT_NOT_READY"},
      {"session left plan mode", "UPDATE sessions SET mode = 'goal'",
       "UPDATE sessions SET mode = 'plan'", "PLAN_NOT_ACTIVE"},
      {"another execution queued",
       "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
       "status, created_at, updated_at, execution_id, execution_state) VALUES ('old', 's', 't0', "
       "'old-call', 'x', 'approved', 0, 0, 'old-exec', 'running')",
       "DELETE FROM plan_approvals WHERE request_id = 'old'", "PLAN_EXECUTION_ACTIVE"},
  };
  for (const auto& c : rows) {
    ASSERT_TRUE(db_.conn.execute(c.arrange)) << c.name;
    EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(p, "approve"))), c.code) << c.name;
    ASSERT_TRUE(db_.conn.execute(c.undo)) << c.name;
    EXPECT_EQ(proposal_row(p.id), "pending|1|-|-") << c.name;
    EXPECT_EQ(session_row(), "plan|inherit") << c.name;
  }

  // The file changed after submission.
  test_files::write(ws() / p.artifact->relative_path, "# Plan\n\n1. Do it!");
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(p, "approve"))),
            "PLAN_ARTIFACT_HASH_MISMATCH");
  EXPECT_EQ(proposal_row(p.id), "pending|1|-|-");
  EXPECT_EQ(audits("plan_approval_resolved"), 0);

  // A rejection needs neither workspace nor file, and stores no target.
  PlanResolveInput reject = decision(p, "reject", std::string("auto"));
  reject.workspace.reset();
  auto rejected = PlanManager::resolve(db_, reject);
  ASSERT_TRUE(rejected) << outcome(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_FALSE(rejected->target_permission_mode);
  EXPECT_FALSE(rejected->execution);
  EXPECT_EQ(proposal_row(p.id), "rejected|2|-|-");
  EXPECT_EQ(session_row(), "plan|inherit");  // a rejection leaves the mode
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "planning");
}

TEST_F(PlanManagerTest, RepeatedDecisions) {
  auto approved = entered_and_submitted("c1");
  auto first = PlanManager::resolve(db_, decision(approved, "approve", "ask"));
  ASSERT_TRUE(first) << outcome(first);
  // The stored outcome comes back unchanged, with no version, workspace or file check.
  PlanResolveInput same = decision(approved, "approve", "ask");
  same.version = 99;
  same.workspace.reset();
  auto second = PlanManager::resolve(db_, same);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(second->execution->id, first->execution->id);
  EXPECT_EQ(second->proposal, first->proposal);
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(approved, "approve", "auto"))),
            "PLAN_APPROVAL_CONFLICT");
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(approved, "reject"))),
            "PLAN_APPROVAL_CONFLICT");
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(approved, "approve", "inherit"))),
            "PLAN_PERMISSION_MODE_INVALID");
  EXPECT_EQ(audits("plan_approval_resolved"), 1);

  // While that execution is queued the session cannot enter a contract mode again.
  EXPECT_EQ(outcome(PlanManager::enter(db_, "s", "t1", "e2", "plan")), "PLAN_APPROVAL_STALE");
  ASSERT_EQ(outcome(PlanManager::finish_execution(db_, *first->proposal.execution_id, "interrupted",
                                                  std::nullopt)),
            "ok");
  EXPECT_EQ(proposal_row(approved.id), "approved|3|interrupted|PLAN_EXECUTION_INTERRUPTED");

  auto rejected = entered_and_submitted("c2");
  ASSERT_EQ(outcome(PlanManager::resolve(db_, decision(rejected, "reject"))), "ok");
  auto again = PlanManager::resolve(db_, decision(rejected, "reject", std::nullopt));
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(again->status, "rejected");
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(rejected, "approve"))),
            "PLAN_APPROVAL_CONFLICT");
}

TEST_F(PlanManagerTest, ExpiryAtItsInstant) {
  auto p = entered_and_submitted();
  const int64_t expires = query_int("SELECT expires_at FROM plan_approvals");
  // One millisecond before: still pending.
  auto none = plans::approval::expire_pending_approvals(db_, expires - 1);
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(proposal_row(p.id), "pending|1|-|-");
  // At the instant itself: expired.
  auto one = plans::approval::expire_pending_approvals(db_, expires);
  ASSERT_TRUE(one && one->size() == 1u);
  EXPECT_EQ(proposal_row(p.id), "expired|2|-|PLAN_APPROVAL_TIMEOUT");
  EXPECT_EQ(query_int("SELECT resolved_at FROM plan_approvals"), expires);
}

TEST_F(PlanManagerTest, AProposalDecidedAfterThirtyMinutesHasTimedOut) {
  auto p = entered_and_submitted();
  // Submitted 31 minutes ago.
  const int64_t ago = db::now_ms() - 31 * 60'000;
  ASSERT_TRUE(db_.conn.execute("UPDATE plan_approvals SET created_at = ?1, expires_at = ?2", ago,
                               ago + plans::approval::kApprovalLifeMs));
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(p, "approve"))), "PLAN_APPROVAL_TIMEOUT");
  EXPECT_EQ(proposal_row(p.id), "expired|2|-|PLAN_APPROVAL_TIMEOUT");
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(p, "reject"))), "PLAN_APPROVAL_TIMEOUT");
  // The session stays in plan mode, planning, and may submit again.
  EXPECT_EQ(session_row(), "plan|inherit");
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "planning");
  EXPECT_TRUE(PlanManager::pending_for_session(db_, std::nullopt)->empty());
  EXPECT_EQ(audits("plan_approval_expired"), 1);
  EXPECT_EQ(outcome(PlanManager::submit(db_, submission("c2"))), "ok");
}

TEST_F(PlanManagerTest, ADecisionCannotLandOnAnApprovalThatExpiredAfterItWasRead) {
  // A pending row without an expiry time is never expired, but the decision's conditional
  // update only takes a row whose expiry lies ahead: it is refused as stale, and the session's
  // mode change made earlier in the same transaction goes back with it.
  auto p = entered_and_submitted();
  ASSERT_TRUE(db_.conn.execute("UPDATE plan_approvals SET expires_at = NULL"));
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(p, "approve"))), "PLAN_APPROVAL_STALE");
  EXPECT_EQ(proposal_row(p.id), "pending|1|-|-");
  EXPECT_EQ(session_row(), "plan|inherit");  // the mode change was rolled back with it
}

TEST_F(PlanManagerTest, AbortInterruptsPendingProposalsOnly) {
  ASSERT_EQ(outcome(PlanManager::enter(db_, "s", "t1", "e", "plan")), "ok");
  auto nothing = PlanManager::abort_session(db_, "s");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(audits("plan_approval_terminal"), 0);

  auto p = PlanManager::submit(db_, submission());
  ASSERT_TRUE(p) << outcome(p);
  auto aborted = PlanManager::abort_session(db_, "s");
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(*aborted);
  EXPECT_EQ(proposal_row(p->id), "interrupted|2|-|PLAN_APPROVAL_INTERRUPTED");
  EXPECT_EQ(session_row(), "plan|inherit");
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "planning");
  EXPECT_EQ(query_text("SELECT session_id || '|' || payload_json FROM audit_log WHERE kind = "
                       "'plan_approval_terminal'"),
            R"(s|{"errorCode":"PLAN_APPROVAL_INTERRUPTED","proposalId":")" + p->id +
                R"(","status":"interrupted"})");
  // An interrupted proposal takes no decision.
  EXPECT_EQ(outcome(PlanManager::resolve(db_, decision(*p, "approve"))), "PLAN_APPROVAL_CONFLICT");
  EXPECT_FALSE(*PlanManager::abort_session(db_, "s"));
}

TEST_F(PlanManagerTest, FinishingExecutions) {
  auto p = entered_and_submitted();
  auto r = PlanManager::resolve(db_, decision(p, "approve"));
  ASSERT_TRUE(r) << outcome(r);
  const std::string exec = r->execution->id;
  EXPECT_EQ(outcome(PlanManager::finish_execution(db_, exec, "failed", std::nullopt)),
            "PLAN_EXECUTION_STATUS_INVALID");
  EXPECT_EQ(outcome(PlanManager::finish_execution(db_, "nosuch", "completed", std::nullopt)),
            "PLAN_EXECUTION_NOT_FOUND");
  EXPECT_EQ(outcome(PlanManager::claim_execution(db_, "nosuch")), "PLAN_EXECUTION_NOT_FOUND");
  // Straight from queued, with a code of the caller's.
  auto f = PlanManager::finish_execution(db_, exec, "interrupted", std::string("USER_STOPPED"));
  ASSERT_TRUE(f) << outcome(f);
  EXPECT_EQ(f->state, "interrupted");
  EXPECT_EQ(proposal_row(p.id), "approved|3|interrupted|USER_STOPPED");
  EXPECT_EQ(nlohmann::json::parse(query_text(
                "SELECT payload_json FROM audit_log WHERE kind = 'plan_execution_finished'")),
            (nlohmann::json{{"errorCode", "USER_STOPPED"},
                            {"executionId", exec},
                            {"proposalId", p.id},
                            {"sessionId", "s"},
                            {"state", "interrupted"}}));
  EXPECT_EQ(outcome(PlanManager::claim_execution(db_, exec)), "PLAN_EXECUTION_STALE");
  // A row whose execution lost its state is stale, not finished.
  ASSERT_TRUE(db_.conn.execute("UPDATE plan_approvals SET execution_state = NULL"));
  EXPECT_EQ(outcome(PlanManager::finish_execution(db_, exec, "completed", std::nullopt)),
            "PLAN_EXECUTION_STALE");
}

TEST_F(PlanManagerTest, OnePendingProposalPerSessionHoldsAgainstASecondConnection) {
  auto p = entered_and_submitted();
  auto other = db::Connection::open(db_path());
  ASSERT_TRUE(other) << other.error().message;
  auto inserted = other->execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at) VALUES ('second', 's', 't1', 'c9', 'x', 'pending', 1, 1)");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "UNIQUE constraint failed: plan_approvals.session_id");
  // Another session may have its own pending proposal.
  add_session("s2");
  EXPECT_TRUE(other->execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at) VALUES ('second', 's2', 't1', 'c9', 'x', 'pending', 1, 1)"));
}

TEST_F(PlanManagerTest, ARestartInterruptsWhatWasInFlight) {
  add_session("s2");
  add_turn("t2", "s2", "running");
  auto pending = entered_and_submitted("c1");
  ASSERT_EQ(outcome(PlanManager::enter(db_, "s2", "t2", "e", "goal")), "ok");
  PlanSubmitInput in = submission("c2", "goal", "t2", "s2");
  auto running = PlanManager::submit(db_, in);
  ASSERT_TRUE(running) << outcome(running);
  auto approved = PlanManager::resolve(db_, decision(*running, "approve"));
  ASSERT_TRUE(approved) << outcome(approved);
  ASSERT_EQ(outcome(PlanManager::claim_execution(db_, approved->execution->id)), "ok");

  db_.conn.close();
  auto reopened = db::model::Database::open(db_path());
  ASSERT_TRUE(reopened) << reopened.error().message;
  db_ = std::move(*reopened);
  EXPECT_EQ(proposal_row(pending.id), "interrupted|2|-|PLAN_APPROVAL_INTERRUPTED");
  EXPECT_EQ(proposal_row(running->id), "approved|4|interrupted|PLAN_EXECUTION_INTERRUPTED");
  EXPECT_EQ(session_row("s"), "plan|inherit");  // modes stay
  EXPECT_EQ(*PlanManager::state_for_session(db_, "s"), "planning");
  EXPECT_EQ(outcome(PlanManager::claim_execution(db_, approved->execution->id)),
            "PLAN_EXECUTION_STALE");
  EXPECT_EQ(outcome(PlanManager::finish_execution(db_, approved->execution->id, "completed",
                                                  std::nullopt)),
            "PLAN_EXECUTION_CONFLICT");
  EXPECT_EQ(query_text("SELECT status FROM turns WHERE id = 't1'"), "aborted");
}

TEST_F(PlanManagerTest, PendingListsAreNewestFirstAndQueuesOldestFirst) {
  add_session("s2");
  add_session("s3");
  for (const auto& [id, session, created] :
       std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"a", "s", 10}, {"b", "s2", 30}, {"c", "s3", 20}}) {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
        "status, created_at, updated_at, expires_at) VALUES (?1, ?2, 't', ?1, 'x', 'pending', ?3, "
        "?3, ?4)",
        id, session, created, db::now_ms() + 60'000));
  }
  auto all = PlanManager::pending_for_session(db_, std::nullopt);
  ASSERT_TRUE(all) << outcome(all);
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(PlanManager::pending_for_session(db_, std::string("s3"))->size(), 1u);

  // Queued executions: oldest first; an approved row without an artifact is not offered.
  const char* approved =
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at, target_permission_mode, execution_id, execution_state, "
      "artifact_relative_path, artifact_sha256, artifact_size_bytes) VALUES (?1, 's', 't', ?1, "
      "'x', 'approved', ?2, ?2, 'ask', ?1 || '-e', 'queued', ?3, 'h', 1)";
  ASSERT_TRUE(db_.conn.execute(approved, "q2", 200, ".tarn/plan/b.md"));
  ASSERT_TRUE(db_.conn.execute(approved, "q1", 100, ".tarn/plan/a.md"));
  ASSERT_TRUE(db_.conn.execute(approved, "q0", 50, std::optional<std::string>()));
  auto queued = PlanManager::queued_executions(db_, std::string("s"));
  ASSERT_TRUE(queued) << outcome(queued);
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].id, "q1-e");
  EXPECT_EQ((*queued)[1].id, "q2-e");
}

// The reads that run on every plan call use their indexes, never a scan of the table.
TEST_F(PlanManagerTest, PlanQueriesUseTheirIndexes) {
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at, target_permission_mode, execution_id, execution_state) "
      "VALUES ('p', 's', 't', 'c', 'x', 'pending', 1, 1, NULL, NULL, NULL), ('q', 's', 't', 'd', "
      "'x', 'approved', 1, 1, 'ask', 'e', 'queued')"));
  auto plan_of = [this](const std::string& sql) {
    std::string out;
    auto st = db_.conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (*st->step()) out += std::string(st->column_text(3)) + "\n";
    return out;
  };
  // A line that walks a whole table or index of plan rows ("SCAN plan_approvals", "SCAN
  // history USING INDEX ..."); walking the JSON list of ids is expected.
  auto full_scans = [](const std::string& plan) {
    std::string out;
    size_t start = 0;
    while (start < plan.size()) {
      const size_t end = plan.find('\n', start);
      const std::string line = plan.substr(start, end - start);
      if (line.rfind("SCAN ", 0) == 0 && line.find("json_each") == std::string::npos)
        out += line + "\n";
      start = end + 1;
    }
    return out;
  };
  // Each read hands its statement to the visitor: its SQL is the text to explain.
  std::vector<std::pair<std::string, std::string>> seen;
  auto capture = [&seen](const char* name) {
    return [&seen, name](const db::Statement& row) -> Status {
      seen.emplace_back(name, std::string(row.sql()));
      return {};
    };
  };
  ASSERT_TRUE(db::plan_approvals::for_each_pending(db_.conn, std::string("s"), capture("pending")));
  ASSERT_TRUE(db::plan_approvals::for_each_pending(db_.conn, std::nullopt, capture("pending all")));
  ASSERT_TRUE(db::plan_approvals::for_each_queued(db_.conn, std::nullopt, capture("queue")));
  ASSERT_TRUE(db::plan_approvals::for_each_by_execution_id(db_.conn, "e", capture("execution")));
  ASSERT_TRUE(
      db::plan_approvals::for_each_history_row(db_.conn, "s", R"(["c","d"])", capture("history")));
  ASSERT_EQ(seen.size(), 6u);  // history: two rows
  for (const auto& [name, sql] : seen) {
    const std::string plan = plan_of(sql);
    EXPECT_NE(plan.find("USING"), std::string::npos) << name << "\n" << plan;
    EXPECT_EQ(full_scans(plan), "") << name << "\n" << plan;
  }
}

}  // namespace
