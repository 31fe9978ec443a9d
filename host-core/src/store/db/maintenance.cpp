// Boot maintenance of `Database`: settle what a previous run left in flight, apply retention,
// return free pages and repair extended-length project paths.
#include "db/maintenance.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "db/audit_log.h"
#include "db/model.h"
#include "db/projects.h"
#include "timestamps.h"

namespace db::model {

namespace {

using nlohmann::json;

struct PlanWork {
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::optional<std::string> execution_id;
  std::string status;
  std::optional<std::string> execution_state;
};

Result<std::vector<PlanWork>> read_plan_work(db::Connection& conn) {
  auto st = conn.prepare_cached(
      "SELECT request_id, session_id, turn_id, tool_call_id, execution_id, status, "
      "execution_state FROM plan_approvals WHERE status = 'pending' OR execution_state IN "
      "('queued', 'running')");
  if (!st) return fail(std::move(st.error()));
  std::vector<PlanWork> rows;
  while (true) {
    auto r = st->step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) break;
    db::RowReader row(*st);
    PlanWork w{.request_id = row.text(0),
               .session_id = row.text(1),
               .turn_id = row.text(2),
               .tool_call_id = row.text(3),
               .execution_id = row.opt_text(4),
               .status = row.text(5),
               .execution_state = row.opt_text(6)};
    TRY(row.status());
    rows.push_back(std::move(w));
  }
  return rows;
}

Status settle_in_flight(db::Connection& conn, int64_t now) {
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto turns = conn.execute(
      "UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, 'TURN_ABORTED'), "
      "ended_at = ?1 WHERE status = 'running'",
      now);
  if (!turns) return fail(std::move(turns.error()));
  auto runs = conn.execute(
      "UPDATE task_runs SET status = 'aborted', ended_at = ?1 WHERE status = 'running'", now);
  if (!runs) return fail(std::move(runs.error()));
  auto work = read_plan_work(conn);
  if (!work) return fail(std::move(work.error()));
  auto settled = conn.execute(
      "UPDATE plan_approvals SET status = CASE WHEN status = 'pending' THEN 'interrupted' ELSE "
      "status END, resolved_at = CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END, "
      "execution_state = CASE WHEN execution_state IN ('queued', 'running') THEN 'interrupted' "
      "ELSE execution_state END, updated_at = ?1, version = version + 1, error_code = CASE WHEN "
      "status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED' WHEN execution_state IN ('queued', "
      "'running') THEN 'PLAN_EXECUTION_INTERRUPTED' ELSE error_code END WHERE status = 'pending' "
      "OR execution_state IN ('queued', 'running')",
      now);
  if (!settled) return fail(std::move(settled.error()));
  for (const PlanWork& w : *work) {
    if (w.status == "pending") {
      json payload = {{"proposalId", w.request_id}, {"sessionId", w.session_id},
                      {"turnId", w.turn_id},        {"toolCallId", w.tool_call_id},
                      {"status", "interrupted"},    {"errorCode", "PLAN_APPROVAL_INTERRUPTED"},
                      {"reason", "host_restart"}};
      if (auto s =
              audit::append_to(conn, "plan_approval_interrupted", w.session_id, std::move(payload));
          !s)
        return s;
    }
    if (w.execution_state == "queued" || w.execution_state == "running") {
      json payload = {{"proposalId", w.request_id},
                      {"sessionId", w.session_id},
                      {"executionId", w.execution_id ? json(*w.execution_id) : json(nullptr)},
                      {"errorCode", "PLAN_EXECUTION_INTERRUPTED"},
                      {"reason", "host_restart"}};
      if (auto s = audit::append_to(conn, "plan_execution_interrupted", w.session_id,
                                    std::move(payload));
          !s)
        return s;
    }
  }
  return tx->commit();
}

}  // namespace

Status Database::boot_maintenance() { return boot_maintenance_at(db::now_ms()); }

Status Database::boot_maintenance_at(const int64_t now) {
  // Indexes that older files may lack; a failure here does not stop the start.
  for (const char* sql : {
           "CREATE INDEX IF NOT EXISTS idx_turns_ended_at ON turns(ended_at DESC)",
           "CREATE INDEX IF NOT EXISTS idx_task_runs_session ON task_runs(session_id) WHERE "
           "session_id IS NOT NULL",
           "CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at DESC)",
           "CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, "
           "created_at DESC, seq DESC, id ASC)",
       }) {
    (void)conn.execute_batch(sql);
  }

  auto has_streaming = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('messages') WHERE name = 'streaming')");
  if (!has_streaming) return fail(std::move(has_streaming.error()));
  if (*has_streaming == 0)
    (void)conn.execute_batch("ALTER TABLE messages ADD COLUMN streaming INTEGER");

  if (auto s = settle_in_flight(conn, now); !s) return s;

  if (auto n = conn.execute(maintenance::kAuditRetentionSql, now - maintenance::kAuditRetentionMs);
      !n)
    return fail(std::move(n.error()));
  if (auto n = conn.execute(maintenance::kTaskRunRetentionSql, maintenance::kRunsKeptPerTask); !n)
    return fail(std::move(n.error()));
  if (auto n =
          conn.execute(maintenance::kNotificationRetentionSql, maintenance::kNotificationsKept);
      !n)
    return fail(std::move(n.error()));

  (void)conn.execute_batch("PRAGMA incremental_vacuum;");

  return fix_extended_length_project_paths();
}

Status Database::fix_extended_length_project_paths() {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = conn.prepare("SELECT id, path FROM projects WHERE path LIKE '//?/%'");
    if (!st) return fail(std::move(st.error()));
    while (true) {
      ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      db::RowReader r(*st);
      int64_t id = r.i64(0);
      std::string path = r.text(1);
      TRY(r.status());
      rows.emplace_back(id, std::move(path));
    }
  }
  for (const auto& [id, path] : rows) {
    auto normal = db::repositories::normalize_project_path(path);
    if (!normal || *normal == path) continue;
    auto lookup = conn.prepare("SELECT id FROM projects WHERE path = ?1");
    if (!lookup) return fail(std::move(lookup.error()));
    if (auto b = lookup->bind_all(*normal); !b) return b;
    auto found = lookup->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      auto target = lookup->get_i64(0);
      if (!target) return fail(std::move(target.error()));
      if (auto n = conn.execute("UPDATE sessions SET project_id = ?1 WHERE project_id = ?2",
                                *target, id);
          !n)
        return fail(std::move(n.error()));
      if (auto n = conn.execute("UPDATE scheduled_tasks SET project_id = ?1 WHERE project_id = ?2",
                                *target, id);
          !n)
        return fail(std::move(n.error()));
      if (auto n = conn.execute("DELETE FROM projects WHERE id = ?1", id); !n)
        return fail(std::move(n.error()));
    } else {
      if (auto n = conn.execute("UPDATE projects SET path = ?1 WHERE id = ?2", *normal, id); !n)
        return fail(std::move(n.error()));
    }
  }
  return {};
}

}  // namespace db::model
