#include "turn/plans/repository.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/plan_approvals.h"
#include "db/turns.h"
#include "json/writer.h"
#include "sessions/rows.h"
#include "timestamps.h"

namespace plans::repository {
namespace {

// Reads column `i` into `out`, or returns its error from the enclosing function.
#define TAKE(out, expr)                                  \
  do {                                                   \
    auto taken_ = (expr);                                \
    if (!taken_) return fail(std::move(taken_.error())); \
    out = std::move(*taken_);                            \
  } while (0)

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
  model::PlanProposal p;
  TAKE(p.id, row.get_text(0));
  TAKE(p.session_id, row.get_text(1));
  TAKE(p.turn_id, row.get_text(2));
  TAKE(p.tool_call_id, row.get_text(3));
  TAKE(p.plan, row.get_text(4));
  p.markdown = p.plan;
  TAKE(p.title, row.get_text(5));
  TAKE(p.question, row.get_text(6));
  TAKE(p.status, row.get_text(7));
  int64_t created = 0, updated = 0;
  TAKE(created, row.get_i64(8));
  TAKE(updated, row.get_i64(9));
  p.created_at = db::ms_to_ts(created);
  p.updated_at = db::ms_to_ts(updated);
  std::optional<int64_t> expires, resolved;
  TAKE(expires, row.get_opt_i64(10));
  TAKE(resolved, row.get_opt_i64(11));
  p.expires_at = opt_ts(expires);
  p.resolved_at = opt_ts(resolved);
  TAKE(p.action, row.get_opt_text(12));
  TAKE(p.target_permission_mode, row.get_opt_text(13));
  TAKE(p.error_code, row.get_opt_text(15));
  std::optional<std::string> artifact_path, artifact_sha;
  std::optional<int64_t> artifact_size;
  TAKE(artifact_path, row.get_opt_text(16));
  TAKE(artifact_sha, row.get_opt_text(17));
  TAKE(artifact_size, row.get_opt_i64(18));
  if (artifact_path && artifact_sha && artifact_size) {
    p.artifact = model::PlanArtifact{std::move(*artifact_path), std::move(*artifact_sha),
                                     static_cast<uint64_t>(std::max<int64_t>(*artifact_size, 0))};
  }
  TAKE(p.version, row.get_i64(19));
  TAKE(p.execution_id, row.get_opt_text(20));
  TAKE(p.execution_state, row.get_opt_text(21));
  std::optional<std::string> kind;
  TAKE(kind, row.get_opt_text(22));
  p.kind = kind.value_or("plan");
  return p;
}

#undef TAKE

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
