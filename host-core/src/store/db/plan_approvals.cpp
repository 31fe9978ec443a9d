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

}  // namespace db::plan_approvals
