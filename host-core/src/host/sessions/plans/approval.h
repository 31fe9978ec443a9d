// Plan approvals: expiry of pending approvals whose time has passed, and the gate that keeps a
// session's configuration still while a plan decision or a run is under way.
//
// Expiry has no timer: it runs lazily before the operations that read or decide approvals and
// before configuration changes. An approval is overdue when it is pending with an expiry time at
// or before now; it becomes 'expired' (error code PLAN_APPROVAL_TIMEOUT, version + 1) with one
// audit record "plan_approval_expired" for its session.
//
// Every plan failure is the bare code word with no text after it (plan_error); the RPC layer
// maps it to its error object. Failures here: "PLAN_CONFIGURATION_BLOCKED" and the database's
// texts.
//
// Thread safety: called under the application-state lock, on the database's one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace plans::approval {

// How long a pending approval waits for the user's decision.
inline constexpr int64_t kApprovalLifeMs = 1'800'000;

// A plan failure: its text is exactly `code`.
Error plan_error(std::string_view code);

// The permission modes an approval may hand the session: exactly "ask", "auto" or
// "accept-edits" (not "inherit"; case and blanks count).
bool valid_permission_mode(std::string_view mode);

struct ExpiredApproval {
  std::string request_id;
  std::string session_id;
};

// In one transaction (committed even when nothing is overdue) every overdue approval is expired
// and audited; returns them in table order. A failure leaves every row as it was.
Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db);
// The same with `now` given (milliseconds since the epoch), so a caller can decide at an exact
// instant.
Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db, int64_t now);

// Decides whether a configuration change may go ahead. Expires overdue approvals first (a
// failure is returned). A session without a row passes (its caller reports it missing). A
// change is requested when `mode` (already normalised) differs byte for byte from the stored
// mode (which is not normalised first), or a given value differs from the stored one (a stored
// null counts as different); values not given are not compared. A requested change fails with
// "PLAN_CONFIGURATION_BLOCKED" while the session has a pending approval, a plan execution
// queued or running, or a running turn; an unchanged configuration always passes.
Status gate_session_configure(db::model::Database& db, std::string_view session_id,
                              std::string_view mode, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& model_id,
                              const std::optional<std::string>& thinking_level,
                              const std::optional<std::string>& permission_mode);

}  // namespace plans::approval
