// Reads of the `plan_approvals` table (one row per submitted plan or goal proposal).
//
// Proposal columns: every read that yields proposals selects, in this order (positions from 0):
//   0 request_id, 1 session_id, 2 turn_id, 3 tool_call_id, 4 plan_json, 5 title, 6 question,
//   7 status, 8 created_at, 9 updated_at, 10 expires_at, 11 resolved_at, 12 action,
//   13 target_permission_mode, 14 feedback, 15 error_code, 16 artifact_relative_path,
//   17 artifact_sha256, 18 artifact_size_bytes, 19 version, 20 execution_id, 21 execution_state,
//   22 kind
// Columns are always named, never `*`: in a database migrated from an older schema `kind` sits at
// the end of the table. The plan subsystem (host/turn/plans/repository.h) maps such a row to its
// record.
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock. Only the expiry writes; no function opens
// a transaction (the caller may hold one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace db::plan_approvals {

// The proposal column list above, comma separated.
inline constexpr std::string_view kProposalColumns =
    "request_id, session_id, turn_id, tool_call_id, plan_json, title, question, status, "
    "created_at, updated_at, expires_at, resolved_at, action, target_permission_mode, feedback, "
    "error_code, artifact_relative_path, artifact_sha256, artifact_size_bytes, version, "
    "execution_id, execution_state, kind";

// The proposals of the session submitted by the given tool calls (`tool_call_ids_json`: a JSON
// array of strings), oldest first (by rowid). Each row holds the proposal columns and, at
// position 23, whether a later row of the same session has the same kind (a null kind counting
// as 'plan'), whatever its status. `visit` sees each row in turn; its failure, or a database
// failure, ends the read with that error.
Status for_each_history_row(db::Connection& conn, std::string_view session_id,
                            std::string_view tool_call_ids_json,
                            const std::function<Status(const db::Statement&)>& visit);

// A pending approval whose expiry time has passed.
struct Overdue {
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
};
// The pending approvals with an expiry time at or before `now`, in table order.
Result<std::vector<Overdue>> overdue(db::Connection& conn, int64_t now);
// Expires those same rows: status 'expired', resolved_at and updated_at now, error code
// 'PLAN_APPROVAL_TIMEOUT', version + 1.
Status expire_overdue(db::Connection& conn, int64_t now);

// Whether the session has a pending approval, a plan execution queued or running, or a running
// turn.
Result<bool> session_busy(db::Connection& conn, std::string_view session_id);

}  // namespace db::plan_approvals
