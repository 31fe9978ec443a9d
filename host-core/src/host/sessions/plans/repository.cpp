#include "sessions/plans/repository.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/plan_approvals.h"
#include "db/turns.h"
#include "json/writer.h"
#include "sessions/rows.h"
#include "timestamps.h"

namespace plans::repository {
namespace {

std::optional<std::string> opt_ts(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return db::ms_to_ts(*ms);
}

// Collects the proposals a read visits.
db::plan_approvals::RowVisitor collect_into(std::vector<model::PlanProposal>& out) {
  return [&out](const db::Statement& row) -> Status {
    auto proposal = proposal_from_row(row);
    if (!proposal) return fail(std::move(proposal.error()));
    out.push_back(std::move(*proposal));
    return {};
  };
}

Result<std::optional<model::PlanProposal>> at_most_one(Status read,
                                                       std::vector<model::PlanProposal>& found) {
  if (!read) return fail(std::move(read.error()));
  if (found.empty()) return std::optional<model::PlanProposal>();
  return std::optional<model::PlanProposal>(std::move(found.front()));
}

}  // namespace

Result<model::PlanProposal> proposal_from_row(const db::Statement& row) {
  db::RowReader r(row);
  model::PlanProposal p;
  p.id = r.text(0);
  p.session_id = r.text(1);
  p.turn_id = r.text(2);
  p.tool_call_id = r.text(3);
  p.plan = r.text(4);
  p.markdown = p.plan;
  p.title = r.text(5);
  p.question = r.text(6);
  p.status = r.text(7);
  p.created_at = db::ms_to_ts(r.i64(8));
  p.updated_at = db::ms_to_ts(r.i64(9));
  p.expires_at = opt_ts(r.opt_i64(10));
  p.resolved_at = opt_ts(r.opt_i64(11));
  p.action = r.opt_text(12);
  p.target_permission_mode = r.opt_text(13);
  p.error_code = r.opt_text(15);
  std::optional<std::string> artifact_path = r.opt_text(16);
  std::optional<std::string> artifact_sha = r.opt_text(17);
  std::optional<int64_t> artifact_size = r.opt_i64(18);
  if (artifact_path && artifact_sha && artifact_size) {
    p.artifact = model::PlanArtifact{std::move(*artifact_path), std::move(*artifact_sha),
                                     static_cast<uint64_t>(std::max<int64_t>(*artifact_size, 0))};
  }
  p.version = r.i64(19);
  p.execution_id = r.opt_text(20);
  p.execution_state = r.opt_text(21);
  p.kind = r.opt_text(22).value_or("plan");
  TRY(r.status());
  return p;
}

Result<std::vector<model::PlanHistoryEntry>> history_for_tool_calls(
    db::Connection& conn, std::string_view session_id,
    const std::vector<std::string>& tool_call_ids) {
  const std::string ids = json::to_compact(nlohmann::json(tool_call_ids));
  std::vector<model::PlanHistoryEntry> out;
  auto s = db::plan_approvals::for_each_history_row(
      conn, session_id, ids, [&out](const db::Statement& row) -> Status {
        auto proposal = proposal_from_row(row);
        if (!proposal) return fail(std::move(proposal.error()));
        auto superseded = row.get_bool(23);
        if (!superseded) return fail(std::move(superseded.error()));
        out.push_back({std::move(*proposal), *superseded});
        return {};
      });
  if (!s) return fail(std::move(s.error()));
  return out;
}

Result<std::optional<model::PlanProposal>> get_proposal(db::Connection& conn,
                                                        std::string_view proposal_id) {
  std::vector<model::PlanProposal> found;
  auto read = db::plan_approvals::for_each_by_request_id(conn, proposal_id, collect_into(found));
  return at_most_one(std::move(read), found);
}

Result<std::optional<model::PlanProposal>> proposal_for_execution(db::Connection& conn,
                                                                  std::string_view execution_id) {
  std::vector<model::PlanProposal> found;
  auto read = db::plan_approvals::for_each_by_execution_id(conn, execution_id, collect_into(found));
  return at_most_one(std::move(read), found);
}

Result<std::vector<model::PlanProposal>> pending_proposals(
    db::Connection& conn, const std::optional<std::string>& session_id) {
  std::vector<model::PlanProposal> out;
  if (auto s = db::plan_approvals::for_each_pending(conn, session_id, collect_into(out)); !s)
    return fail(std::move(s.error()));
  return out;
}

Result<std::vector<model::PlanProposal>> queued_proposals(
    db::Connection& conn, const std::optional<std::string>& session_id) {
  std::vector<model::PlanProposal> out;
  if (auto s = db::plan_approvals::for_each_queued(conn, session_id, collect_into(out)); !s)
    return fail(std::move(s.error()));
  return out;
}

Result<std::optional<std::string>> session_submit_kind(db::model::Database& db,
                                                       std::string_view session_id) {
  auto mode = sessions::session_mode(db, session_id);
  if (!mode) return fail(std::move(mode.error()));
  if (!*mode) return fail("PLAN_SESSION_NOT_FOUND", "");
  if (**mode == "plan" || **mode == "goal") return *mode;
  return std::optional<std::string>();
}

Result<bool> live_turn_belongs_to_session(db::Connection& conn, std::string_view session_id,
                                          std::string_view turn_id) {
  return db::turns::running_in_session(conn, turn_id, session_id);
}

}  // namespace plans::repository
