#include "turn/plans/approval.h"

#include <nlohmann/json.hpp>

#include "db/audit_log.h"
#include "timestamps.h"

namespace plans::approval {

Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db) {
  const int64_t now = db::now_ms();
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  std::vector<ExpiredApproval> expired;
  {
    auto stmt = db.conn.prepare_cached(
        "UPDATE plan_approvals SET status = 'expired', error_code = 'PLAN_APPROVAL_TIMEOUT', "
        "updated_at = ?1, resolved_at = ?1 "
        "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1 "
        "RETURNING request_id, session_id");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind(1, now); !st) return fail(std::move(st.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto id = stmt->get_text(0);
      auto session = stmt->get_text(1);
      if (!id) return fail(std::move(id.error()));
      if (!session) return fail(std::move(session.error()));
      expired.push_back({std::move(*id), std::move(*session)});
    }
  }
  for (const auto& e : expired) {
    nlohmann::json payload = {{"requestId", e.request_id}, {"errorCode", "PLAN_APPROVAL_TIMEOUT"}};
    if (auto st = audit::append_to(db.conn, "plan_approval_expired", e.session_id, payload); !st)
      return fail(std::move(st.error()));
  }
  if (auto st = tx->commit(); !st) return fail(std::move(st.error()));
  return expired;
}

}  // namespace plans::approval
