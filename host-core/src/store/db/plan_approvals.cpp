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

std::string proposals_where(std::string_view where) {
  return "SELECT " + std::string(kProposalColumns) + " FROM plan_approvals " + std::string(where);
}

// Binds `args` to ?1.. of the cached statement and hands each row to `visit`.
template <class... Args>
Status visit_rows(db::Connection& conn, const std::string& sql, const RowVisitor& visit,
                  const Args&... args) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return b;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto s = visit(*stmt); !s) return s;
  }
}

template <class... Args>
Result<bool> exists(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(args...));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("Query returned no rows");
  return stmt->get_bool(0);
}

}  // namespace

Status for_each_history_row(db::Connection& conn, std::string_view session_id,
                            std::string_view tool_call_ids_json, const RowVisitor& visit) {
  return visit_rows(conn, history_sql(), visit, session_id, tool_call_ids_json);
}

Result<std::vector<Overdue>> overdue(db::Connection& conn, int64_t now) {
  auto stmt = conn.prepare_cached(
      "SELECT request_id, session_id, turn_id, tool_call_id FROM plan_approvals "
      "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, now));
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
    TRY(r.status());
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

Status for_each_by_request_id(db::Connection& conn, std::string_view request_id,
                              const RowVisitor& visit) {
  static const std::string sql = proposals_where("WHERE request_id = ?1");
  return visit_rows(conn, sql, visit, request_id);
}

Status for_each_by_execution_id(db::Connection& conn, std::string_view execution_id,
                                const RowVisitor& visit) {
  static const std::string sql = proposals_where("WHERE execution_id = ?1");
  return visit_rows(conn, sql, visit, execution_id);
}

Status for_each_pending(db::Connection& conn, const std::optional<std::string>& session_id,
                        const RowVisitor& visit) {
  static const std::string sql = proposals_where(
      "WHERE status = 'pending' AND (?1 IS NULL OR session_id = ?1) ORDER BY created_at DESC");
  return visit_rows(conn, sql, visit, session_id);
}

Status for_each_queued(db::Connection& conn, const std::optional<std::string>& session_id,
                       const RowVisitor& visit) {
  // The repeated IN term is the partial index's own condition, which SQLite must see verbatim
  // before it uses that index; without it every read of the queue scans the whole table.
  static const std::string sql = proposals_where(
      "WHERE execution_state IN ('queued', 'running') AND execution_state = 'queued' "
      "AND (?1 IS NULL OR session_id = ?1) ORDER BY created_at ASC");
  return visit_rows(conn, sql, visit, session_id);
}

Result<bool> has_pending(db::Connection& conn, std::string_view session_id) {
  return exists(conn,
                "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = "
                "'pending')",
                session_id);
}

Result<bool> has_active_execution(db::Connection& conn, std::string_view session_id) {
  return exists(conn,
                "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND "
                "execution_state IN ('queued', 'running'))",
                session_id);
}

Result<std::vector<std::string>> pending_ids(db::Connection& conn, std::string_view session_id) {
  std::vector<std::string> ids;
  auto s = visit_rows(
      conn, "SELECT request_id FROM plan_approvals WHERE session_id = ?1 AND status = 'pending'",
      [&ids](const db::Statement& row) -> Status {
        auto id = row.get_text(0);
        if (!id) return fail(std::move(id.error()));
        ids.push_back(std::move(*id));
        return {};
      },
      session_id);
  if (!s) return fail(std::move(s.error()));
  return ids;
}

Result<std::optional<std::string>> session_of(db::Connection& conn, std::string_view request_id) {
  std::optional<std::string> session;
  auto s = visit_rows(
      conn, "SELECT session_id FROM plan_approvals WHERE request_id = ?1",
      [&session](const db::Statement& row) -> Status {
        auto id = row.get_text(0);
        if (!id) return fail(std::move(id.error()));
        session = std::move(*id);
        return {};
      },
      request_id);
  if (!s) return fail(std::move(s.error()));
  return session;
}

Status insert_pending(db::Connection& conn, const NewProposal& p) {
  auto n = conn.execute_cached(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, plan_json, "
      "title, question, status, created_at, updated_at, expires_at, artifact_relative_path, "
      "artifact_sha256, artifact_size_bytes, version) VALUES (?1, ?2, ?3, ?4, ?13, ?5, ?6, ?7, "
      "'pending', ?8, ?8, ?9, ?10, ?11, ?12, 1)",
      p.request_id, p.session_id, p.turn_id, p.tool_call_id, p.plan_markdown, p.title, p.question,
      p.created_at, p.expires_at, p.artifact_relative_path, p.artifact_sha256,
      p.artifact_size_bytes, p.kind);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<int64_t> decide_pending(db::Connection& conn, const Decision& d) {
  return conn.execute_cached(
      "UPDATE plan_approvals SET status = ?1, action = ?2, target_permission_mode = ?3, "
      "resolved_at = ?4, updated_at = ?4, error_code = NULL, version = version + 1, "
      "execution_id = ?5, execution_state = ?6 WHERE request_id = ?7 AND session_id = ?8 AND "
      "turn_id = ?9 AND tool_call_id = ?10 AND status = 'pending' AND version = ?11 AND "
      "expires_at > ?12",
      d.status, d.action, d.target_permission_mode, d.now, d.execution_id, d.execution_state,
      d.request_id, d.session_id, d.turn_id, d.tool_call_id, d.expected_version, d.now);
}

Result<int64_t> claim_queued(db::Connection& conn, std::string_view execution_id,
                             int64_t expected_version, int64_t now) {
  return conn.execute_cached(
      "UPDATE plan_approvals SET execution_state = 'running', updated_at = ?1, "
      "version = version + 1 WHERE execution_id = ?2 AND execution_state = 'queued' AND "
      "version = ?3",
      now, execution_id, expected_version);
}

Result<int64_t> finish_active(db::Connection& conn, std::string_view execution_id,
                              std::string_view state, const std::optional<std::string>& error_code,
                              int64_t expected_version, int64_t now) {
  return conn.execute_cached(
      "UPDATE plan_approvals SET execution_state = ?1, updated_at = ?2, version = version + 1, "
      "error_code = ?3 WHERE execution_id = ?4 AND execution_state IN ('queued', 'running') AND "
      "version = ?5",
      state, now, error_code, execution_id, expected_version);
}

Result<int64_t> interrupt_pending(db::Connection& conn, std::string_view request_id, int64_t now) {
  return conn.execute_cached(
      "UPDATE plan_approvals SET status = 'interrupted', resolved_at = ?1, updated_at = ?1, "
      "error_code = 'PLAN_APPROVAL_INTERRUPTED', version = version + 1 WHERE request_id = ?2 AND "
      "status = 'pending'",
      now, request_id);
}

Result<int64_t> enter_contract_mode(db::Connection& conn, std::string_view session_id,
                                    std::string_view turn_id, std::string_view kind, int64_t now) {
  return conn.execute_cached(
      "UPDATE sessions SET mode = ?4, updated_at = ?1 WHERE id = ?2 AND mode = 'agent' AND "
      "EXISTS (SELECT 1 FROM turns WHERE id = ?3 AND session_id = ?2 AND status = 'running') AND "
      "NOT EXISTS (SELECT 1 FROM plan_approvals WHERE session_id = ?2 AND execution_state IN "
      "('queued', 'running'))",
      now, session_id, turn_id, kind);
}

Result<int64_t> leave_contract_mode(db::Connection& conn, std::string_view session_id,
                                    std::string_view kind, std::string_view permission_mode,
                                    int64_t now) {
  return conn.execute_cached(
      "UPDATE sessions SET mode = 'agent', permission_mode = ?1, updated_at = ?2 WHERE id = ?3 "
      "AND mode = ?4",
      permission_mode, now, session_id, kind);
}

}  // namespace db::plan_approvals
