// The permission ceiling of collaboration: a session may only have a message run by a target
// whose effective permission mode ranks no higher than the sender's (auto 2, accept-edits 1,
// ask and any other text 0), and only in Agent mode.
//
// Failures: "NOT_FOUND: session <id>", "PERMISSION_DENIED: target permission mode exceeds the
// sending session's authorization", "PERMISSION_DENIED: session communication requires Agent
// mode", storage errors.
//
// Thread safety: read-only; runs under the application state lock.
#pragma once

#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"

namespace session_collaboration::permissions {

// The rank of a permission mode or ceiling text.
int rank(std::string_view mode);

// The mode the session works under: its own unless "inherit"; then the application setting
// `defaultPermissionMode` when that is a valid mode other than "inherit"; else "ask" (also when
// the stored settings are damaged).
Result<std::string> effective_mode(db::model::Database& db, std::string_view session_id);

// Refuses a target above the ceiling (tested first) or not in Agent mode (a missing row counts
// as not in Agent mode).
Status check_target(db::model::Database& db, std::string_view target_session_id,
                    std::string_view ceiling);

}  // namespace session_collaboration::permissions
