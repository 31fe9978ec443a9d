#include "turn/plans/manager.h"

#include <nlohmann/json.hpp>

#include "db/audit_log.h"
#include "db/plan_approvals.h"
#include "sessions/rows.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "turn/artifacts.h"
#include "sessions/plans/approval.h"
#include "turn/plans/artifact.h"
#include "turn/plans/execution.h"
#include "sessions/plans/repository.h"

namespace plans::model {
namespace {

using approval::plan_error;
using nlohmann::json;

std::unexpected<Error> plan_fail(std::string_view code) { return fail(plan_error(code)); }

bool is_kind(std::string_view kind) { return kind == "plan" || kind == "goal"; }

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Reads a proposal back after a write and derives its execution.
Result<PlanExecution> execution_of(db::Connection& conn, std::string_view proposal_id) {
  auto proposal = repository::get_proposal(conn, proposal_id);
  if (!proposal) return fail(std::move(proposal.error()));
  if (!*proposal) return plan_fail("PLAN_NOT_FOUND");
  auto execution = execution::execution_from_proposal(**proposal);
  if (!execution) return plan_fail("PLAN_EXECUTION_NOT_FOUND");
  return std::move(*execution);
}

Status expire(db::model::Database& db) {
  if (auto expired = approval::expire_pending_approvals(db); !expired)
    return fail(std::move(expired.error()));
  return {};
}

}  // namespace

Status PlanManager::enter(db::model::Database& db, std::string_view session_id,
                          std::string_view turn_id, std::string_view tool_call_id,
                          std::string_view kind) {
  if (text::is_blank(session_id) || text::is_blank(turn_id) || text::is_blank(tool_call_id) ||
      !is_kind(kind)) {
    return plan_fail("PLAN_INVALID_ARGUMENT");
  }
  auto mode = sessions::session_mode(db, session_id);
  if (!mode) return fail(std::move(mode.error()));
  if (!*mode) return plan_fail("PLAN_SESSION_NOT_FOUND");
  if (**mode != "agent") return plan_fail("PLAN_ALREADY_ACTIVE");

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto changed =
      db::plan_approvals::enter_contract_mode(db.conn, session_id, turn_id, kind, db::now_ms());
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return plan_fail("PLAN_APPROVAL_STALE");
  json payload = {{"kind", kind},
                  {"mode", kind},
                  {"sessionId", session_id},
                  {"toolCallId", tool_call_id},
                  {"turnId", turn_id}};
  if (auto s = audit::append_to(db.conn, "plan_entered", std::string(session_id), payload); !s)
    return s;
  return tx->commit();
}

Result<PlanProposal> PlanManager::submit(db::model::Database& db, const PlanSubmitInput& in) {
  if (text::is_blank(in.session_id) || text::is_blank(in.turn_id) ||
      text::is_blank(in.tool_call_id) || text::is_blank(in.title) || text::is_blank(in.markdown) ||
      text::is_blank(in.question) || !is_kind(in.kind)) {
    return plan_fail("PLAN_INVALID_ARGUMENT");
  }
  if (in.markdown.size() > artifact::kMaxMarkdownBytes) return plan_fail("PLAN_MARKDOWN_TOO_LARGE");
  TRY(expire(db));

  auto session_kind = repository::session_submit_kind(db, in.session_id);
  if (!session_kind) return fail(std::move(session_kind.error()));
  if (!*session_kind) return plan_fail("PLAN_NOT_ACTIVE");
  if (**session_kind != in.kind) return plan_fail("PLAN_KIND_MISMATCH");
  auto live = repository::live_turn_belongs_to_session(db.conn, in.session_id, in.turn_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return plan_fail("PLAN_APPROVAL_STALE");
  auto pending = db::plan_approvals::has_pending(db.conn, in.session_id);
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return plan_fail("PLAN_ALREADY_PENDING");

  auto published = artifact::publish_artifact(in.workspace, in.kind, in.title, in.markdown);
  if (!published) return fail(std::move(published.error()));
  const model::PlanArtifact& file = published->artifact;

  const std::string id = text::new_uuid_v4();
  const int64_t now = db::now_ms();
  const std::string title(text::trim(in.title));
  const std::string question(text::trim(in.question));
  auto store = [&]() -> Status {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    db::plan_approvals::NewProposal row{
        .request_id = id,
        .session_id = in.session_id,
        .turn_id = in.turn_id,
        .tool_call_id = in.tool_call_id,
        .kind = in.kind,
        .plan_markdown = in.markdown,
        .title = title,
        .question = question,
        .created_at = now,
        .expires_at = now + approval::kApprovalLifeMs,
        .artifact_relative_path = file.relative_path,
        .artifact_sha256 = file.sha256,
        .artifact_size_bytes = static_cast<int64_t>(file.size_bytes)};
    if (auto s = db::plan_approvals::insert_pending(db.conn, row); !s) return s;
    if (auto s =
            artifacts::record_on(db.conn, in.session_id, file.relative_path, "write", in.turn_id);
        !s) {
      return s;
    }
    json payload = {{"artifact", to_json(file)},
                    {"kind", in.kind},
                    {"proposalId", id},
                    {"question", question},
                    {"sessionId", in.session_id},
                    {"title", title},
                    {"toolCallId", in.tool_call_id},
                    {"turnId", in.turn_id}};
    if (auto s = audit::append_to(db.conn, "plan_submitted", in.session_id, payload); !s) return s;
    return tx->commit();
  };
  if (auto s = store(); !s) {
    // Neither a row nor a file may outlive a failed submission.
    published->remove();
    return fail(std::move(s.error()));
  }
  auto stored = repository::get_proposal(db.conn, id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return plan_fail("PLAN_NOT_FOUND");
  return std::move(**stored);
}

Result<PlanResolution> PlanManager::resolve(db::model::Database& db, const PlanResolveInput& in) {
  TRY(expire(db));
  auto found = repository::get_proposal(db.conn, in.proposal_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return plan_fail("PLAN_NOT_FOUND");
  const PlanProposal& proposal = **found;
  const std::string kind = proposal.kind == "goal" ? "goal" : "plan";

  if (proposal.session_id != in.session_id || proposal.turn_id != in.turn_id ||
      proposal.tool_call_id != in.tool_call_id) {
    return plan_fail("PLAN_APPROVAL_STALE");
  }
  const bool approve = in.action == "approve";
  if (!approve && in.action != "reject") return plan_fail("PLAN_INVALID_ACTION");
  if (proposal.status == "expired") return plan_fail("PLAN_APPROVAL_TIMEOUT");
  std::optional<std::string> target;
  if (approve) {
    if (!in.target_permission_mode) return plan_fail("PLAN_PERMISSION_MODE_REQUIRED");
    if (!approval::valid_permission_mode(*in.target_permission_mode))
      return plan_fail("PLAN_PERMISSION_MODE_INVALID");
    target = in.target_permission_mode;
  }

  if (proposal.status != "pending") {
    // A decision repeated on a decided proposal is answered with what was stored.
    if (proposal.action == in.action && (!approve || proposal.target_permission_mode == target))
      return execution::resolution_from_proposal(proposal);
    return plan_fail("PLAN_APPROVAL_CONFLICT");
  }

  if (in.version && *in.version != proposal.version) return plan_fail("PLAN_APPROVAL_STALE");
  if (approve) {
    if (!in.workspace) return plan_fail("PLAN_WORKSPACE_REQUIRED");
    if (!proposal.artifact) return plan_fail("PLAN_ARTIFACT_NOT_READY");
    if (auto s = artifact::verify_artifact(*in.workspace, kind, *proposal.artifact); !s)
      return fail(std::move(s.error()));
  }

  const int64_t now = db::now_ms();
  const std::string status = approve ? "approved" : "rejected";
  std::optional<std::string> execution_id;
  std::optional<std::string> execution_state;
  if (approve) {
    execution_id = text::new_uuid_v4();
    execution_state = "queued";
  }
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  if (approve) {
    auto active = db::plan_approvals::has_active_execution(db.conn, in.session_id);
    if (!active) return fail(std::move(active.error()));
    if (*active) return plan_fail("PLAN_EXECUTION_ACTIVE");
    auto left = db::plan_approvals::leave_contract_mode(db.conn, in.session_id, kind, *target, now);
    if (!left) return fail(std::move(left.error()));
    if (*left == 0) return plan_fail("PLAN_NOT_ACTIVE");
  }
  auto decided = db::plan_approvals::decide_pending(db.conn, {.status = status,
                                                              .action = in.action,
                                                              .target_permission_mode = target,
                                                              .execution_id = execution_id,
                                                              .execution_state = execution_state,
                                                              .request_id = in.proposal_id,
                                                              .session_id = in.session_id,
                                                              .turn_id = in.turn_id,
                                                              .tool_call_id = in.tool_call_id,
                                                              .expected_version = proposal.version,
                                                              .now = now});
  if (!decided) return fail(std::move(decided.error()));
  if (*decided != 1) return plan_fail("PLAN_APPROVAL_STALE");
  json payload = {{"action", in.action},
                  {"executionId", or_null(execution_id)},
                  {"executionState", or_null(execution_state)},
                  {"kind", kind},
                  {"proposalId", in.proposal_id},
                  {"sessionId", in.session_id},
                  {"status", status},
                  {"targetPermissionMode", or_null(target)},
                  {"toolCallId", in.tool_call_id},
                  {"turnId", in.turn_id}};
  if (auto s = audit::append_to(db.conn, "plan_approval_resolved", in.session_id, payload); !s)
    return fail(std::move(s.error()));
  TRY(tx->commit());

  auto stored = repository::get_proposal(db.conn, in.proposal_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return plan_fail("PLAN_NOT_FOUND");
  return execution::resolution_from_proposal(**stored);
}

Result<PlanExecution> PlanManager::claim_execution(db::model::Database& db,
                                                   std::string_view execution_id) {
  auto found = repository::proposal_for_execution(db.conn, execution_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return plan_fail("PLAN_EXECUTION_NOT_FOUND");
  const PlanProposal& proposal = **found;
  if (proposal.execution_state != "queued") return plan_fail("PLAN_EXECUTION_STALE");

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto claimed =
      db::plan_approvals::claim_queued(db.conn, execution_id, proposal.version, db::now_ms());
  if (!claimed) return fail(std::move(claimed.error()));
  if (*claimed != 1) return plan_fail("PLAN_EXECUTION_STALE");
  json payload = {{"executionId", execution_id},
                  {"proposalId", proposal.id},
                  {"sessionId", proposal.session_id},
                  {"state", "running"}};
  if (auto s = audit::append_to(db.conn, "plan_execution_claimed", proposal.session_id, payload);
      !s) {
    return fail(std::move(s.error()));
  }
  TRY(tx->commit());
  return execution_of(db.conn, proposal.id);
}

Result<PlanExecution> PlanManager::finish_execution(db::model::Database& db,
                                                    std::string_view execution_id,
                                                    std::string_view state,
                                                    const std::optional<std::string>& error_code) {
  if (state != "completed" && state != "interrupted")
    return plan_fail("PLAN_EXECUTION_STATUS_INVALID");
  auto found = repository::proposal_for_execution(db.conn, execution_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return plan_fail("PLAN_EXECUTION_NOT_FOUND");
  const PlanProposal& proposal = **found;
  const std::string stored_state = proposal.execution_state.value_or("");
  if (stored_state == "completed" || stored_state == "interrupted") {
    if (stored_state != state) return plan_fail("PLAN_EXECUTION_CONFLICT");
    auto execution = execution::execution_from_proposal(proposal);
    if (!execution) return plan_fail("PLAN_EXECUTION_NOT_FOUND");
    return std::move(*execution);
  }
  if (stored_state != "queued" && stored_state != "running")
    return plan_fail("PLAN_EXECUTION_STALE");

  std::optional<std::string> code;
  if (state == "interrupted") code = error_code.value_or("PLAN_EXECUTION_INTERRUPTED");
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto finished = db::plan_approvals::finish_active(db.conn, execution_id, state, code,
                                                    proposal.version, db::now_ms());
  if (!finished) return fail(std::move(finished.error()));
  if (*finished != 1) return plan_fail("PLAN_EXECUTION_STALE");
  json payload = {{"errorCode", or_null(code)},
                  {"executionId", execution_id},
                  {"proposalId", proposal.id},
                  {"sessionId", proposal.session_id},
                  {"state", state}};
  if (auto s = audit::append_to(db.conn, "plan_execution_finished", proposal.session_id, payload);
      !s) {
    return fail(std::move(s.error()));
  }
  TRY(tx->commit());
  return execution_of(db.conn, proposal.id);
}

Result<bool> PlanManager::abort_session(db::model::Database& db, std::string_view session_id) {
  TRY(expire(db));
  auto ids = db::plan_approvals::pending_ids(db.conn, session_id);
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) return false;

  const int64_t now = db::now_ms();
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (const std::string& id : *ids) {
    auto changed = db::plan_approvals::interrupt_pending(db.conn, id, now);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed != 1) continue;
    auto owner = db::plan_approvals::session_of(db.conn, id);
    if (!owner) return fail(std::move(owner.error()));
    json payload = {
        {"errorCode", "PLAN_APPROVAL_INTERRUPTED"}, {"proposalId", id}, {"status", "interrupted"}};
    if (auto s = audit::append_to(db.conn, "plan_approval_terminal", *owner, payload); !s)
      return fail(std::move(s.error()));
  }
  TRY(tx->commit());
  return true;
}

Result<std::string> PlanManager::state_for_session(db::model::Database& db,
                                                   std::string_view session_id) {
  TRY(expire(db));
  auto mode = sessions::session_mode(db, session_id);
  if (!mode) return fail(std::move(mode.error()));
  if (!*mode) return plan_fail("PLAN_SESSION_NOT_FOUND");
  if (**mode == "agent") return std::string("inactive");
  auto pending = pending_for_session(db, std::string(session_id));
  if (!pending) return fail(std::move(pending.error()));
  return std::string(pending->empty() ? "planning" : "awaiting_approval");
}

Result<std::vector<PlanProposal>> PlanManager::pending_for_session(
    db::model::Database& db, const std::optional<std::string>& session_id) {
  TRY(expire(db));
  return repository::pending_proposals(db.conn, session_id);
}

Result<std::vector<PlanExecution>> PlanManager::queued_executions(
    db::model::Database& db, const std::optional<std::string>& session_id) {
  auto proposals = repository::queued_proposals(db.conn, session_id);
  if (!proposals) return fail(std::move(proposals.error()));
  std::vector<PlanExecution> out;
  for (const PlanProposal& p : *proposals) {
    // A row without a complete execution is not offered to be run.
    if (auto e = execution::execution_from_proposal(p)) out.push_back(std::move(*e));
  }
  return out;
}

Result<std::optional<PlanProposal>> PlanManager::proposal_for_execution(
    db::model::Database& db, std::string_view execution_id) {
  return repository::proposal_for_execution(db.conn, execution_id);
}

}  // namespace plans::model
