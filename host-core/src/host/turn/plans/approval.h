// Plan approvals: expiry of pending approvals whose time has passed.
// Called under the application-state lock.
#pragma once

#include <string>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace plans::approval {

struct ExpiredApproval {
  std::string request_id;
  std::string session_id;
};

// In one transaction, every pending approval whose expiry time has passed becomes "expired"
// with error code "PLAN_APPROVAL_TIMEOUT", and an audit row "plan_approval_expired" records it.
Result<std::vector<ExpiredApproval>> expire_pending_approvals(db::model::Database& db);

}  // namespace plans::approval
