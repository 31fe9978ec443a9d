#include "sessions/plans/approval.h"

#include <nlohmann/json.hpp>

#include "db/audit_log.h"
#include "db/plan_approvals.h"
#include "db/sessions.h"
#include "timestamps.h"

namespace plans::approval {

Error plan_error(std::string_view code) { return err(code, ""); }

bool valid_permission_mode(std::string_view mode) {
  return mode == "ask" || mode == "auto" || mode == "accept-edits";
}

Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db) {
  return expire_pending_approvals(db, db::now_ms());
}

Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db,
                                                              const int64_t now) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto overdue = db::plan_approvals::overdue(db.conn, now);
  if (!overdue) return fail(std::move(overdue.error()));
  if (auto st = db::plan_approvals::expire_overdue(db.conn, now); !st)
    return fail(std::move(st.error()));
  std::vector<ExpiredApproval> expired;
  for (const auto& row : *overdue) {
    nlohmann::json payload = {
        {"errorCode", "PLAN_APPROVAL_TIMEOUT"}, {"proposalId", row.request_id},
        {"sessionId", row.session_id},          {"status", "expired"},
        {"toolCallId", row.tool_call_id},       {"turnId", row.turn_id}};
    if (auto st = audit::append_to(db.conn, "plan_approval_expired", row.session_id, payload); !st)
      return fail(std::move(st.error()));
    expired.push_back({row.request_id, row.session_id});
  }
  TRY(tx->commit());
  return expired;
}

Status gate_session_configure(db::model::Database& db, std::string_view session_id,
                              std::string_view mode, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& model_id,
                              const std::optional<std::string>& thinking_level,
                              const std::optional<std::string>& permission_mode) {
  if (auto expired = expire_pending_approvals(db); !expired)
    return fail(std::move(expired.error()));
  auto stored = db::sessions::configuration(db.conn, session_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return {};
  const auto& s = **stored;
  auto differs = [](const std::optional<std::string>& given,
                    const std::optional<std::string>& current) {
    return given && (!current || *current != *given);
  };
  const bool change = s.mode != mode || differs(provider_id, s.provider_id) ||
                      differs(model_id, s.model_id) ||
                      (thinking_level && *thinking_level != s.thinking_level) ||
                      (permission_mode && *permission_mode != s.permission_mode);
  if (!change) return {};
  auto busy = db::plan_approvals::session_busy(db.conn, session_id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return fail(plan_error("PLAN_CONFIGURATION_BLOCKED"));
  return {};
}

}  // namespace plans::approval
