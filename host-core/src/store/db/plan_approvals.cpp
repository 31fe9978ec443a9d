#include "db/plan_approvals.h"

#include <string>

namespace db::plan_approvals {
namespace {

const std::string& history_sql() {
  static const std::string sql =
      "SELECT " + std::string(kProposalColumns) +
      ", EXISTS(SELECT 1 FROM plan_approvals newer WHERE newer.session_id = history.session_id "
      "AND COALESCE(newer.kind, 'plan') = COALESCE(history.kind, 'plan') "
      "AND newer.rowid > history.rowid) "
      "FROM plan_approvals history WHERE session_id = ?1 "
      "AND tool_call_id IN (SELECT value FROM json_each(?2)) ORDER BY rowid";
  return sql;
}

}  // namespace

Status for_each_history_row(db::Connection& conn, std::string_view session_id,
                            std::string_view tool_call_ids_json,
                            const std::function<Status(const db::Statement&)>& visit) {
  auto stmt = conn.prepare_cached(history_sql());
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = stmt->bind_all(session_id, tool_call_ids_json); !b) return b;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto s = visit(*stmt); !s) return s;
  }
}

Result<std::vector<Overdue>> overdue(db::Connection& conn, int64_t now) {
  auto stmt = conn.prepare_cached(
      "SELECT request_id, session_id, turn_id, tool_call_id FROM plan_approvals "
      "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = stmt->bind(1, now); !b) return fail(std::move(b.error()));
  std::vector<Overdue> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    Overdue o{.request_id = r.text(0),
              .session_id = r.text(1),
              .turn_id = r.text(2),
              .tool_call_id = r.text(3)};
    if (auto s = r.status(); !s) return fail(std::move(s.error()));
    out.push_back(std::move(o));
  }
}

Status expire_overdue(db::Connection& conn, int64_t now) {
  auto n = conn.execute_cached(
      "UPDATE plan_approvals SET status = 'expired', resolved_at = ?1, updated_at = ?1, "
      "error_code = 'PLAN_APPROVAL_TIMEOUT', version = version + 1 "
      "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1",
      now);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> session_busy(db::Connection& conn, std::string_view session_id) {
  auto v = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = 'pending') "
      "OR EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND execution_state IN "
      "('queued', 'running')) OR EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = "
      "'running')",
      session_id);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

}  // namespace db::plan_approvals
