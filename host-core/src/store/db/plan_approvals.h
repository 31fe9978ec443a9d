// Reads of the `plan_approvals` table (one row per submitted plan or goal proposal).
//
// Proposal columns: every read that yields proposals selects, in this order (positions from 0):
//   0 request_id, 1 session_id, 2 turn_id, 3 tool_call_id, 4 plan_json, 5 title, 6 question,
//   7 status, 8 created_at, 9 updated_at, 10 expires_at, 11 resolved_at, 12 action,
//   13 target_permission_mode, 14 feedback, 15 error_code, 16 artifact_relative_path,
//   17 artifact_sha256, 18 artifact_size_bytes, 19 version, 20 execution_id, 21 execution_state,
//   22 kind
// Columns are always named, never `*`: in a database migrated from an older schema `kind` sits at
// the end of the table. The plan subsystem (host/sessions/plans/repository.h) maps such a row to
// its record.
//
// Writes: the expiry, and the conditional updates of the plan manager (host/turn/plans/manager.h).
// Each conditional update carries the state it expects (status, execution state, version, the
// session's mode) and returns the number of rows it changed, so the caller can tell a stale view
// (0 rows) from success.
//
// Thread safety: none of its own; runs on the database's one connection, which the caller
// reaches while holding the application state's lock. No function opens a transaction (the
// caller may hold one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"
#include "error.h"

namespace db::plan_approvals {

// The proposal column list above, comma separated.
inline constexpr std::string_view kProposalColumns =
    "request_id, session_id, turn_id, tool_call_id, plan_json, title, question, status, "
    "created_at, updated_at, expires_at, resolved_at, action, target_permission_mode, feedback, "
    "error_code, artifact_relative_path, artifact_sha256, artifact_size_bytes, version, "
    "execution_id, execution_state, kind";

using RowVisitor = std::function<Status(const db::Statement&)>;

// The proposals of the session submitted by the given tool calls (`tool_call_ids_json`: a JSON
// array of strings), oldest first (by rowid). Each row holds the proposal columns and, at
// position 23, whether a later row of the same session has the same kind (a null kind counting
// as 'plan'), whatever its status. `visit` sees each row in turn; its failure, or a database
// failure, ends the read with that error.
Status for_each_history_row(db::Connection& conn, std::string_view session_id,
                            std::string_view tool_call_ids_json, const RowVisitor& visit);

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

// ---- Proposal reads: each row holds the proposal columns; `visit` sees each row in turn and
// its failure, or a database failure, ends the read with that error. ----

// The row with this request id (at most one).
Status for_each_by_request_id(db::Connection& conn, std::string_view request_id,
                              const RowVisitor& visit);
// The row with this execution id (at most one).
Status for_each_by_execution_id(db::Connection& conn, std::string_view execution_id,
                                const RowVisitor& visit);
// Pending rows of the session (or of all sessions), newest first by creation time.
Status for_each_pending(db::Connection& conn, const std::optional<std::string>& session_id,
                        const RowVisitor& visit);
// Rows whose execution is queued, of the session (or of all sessions), oldest first.
Status for_each_queued(db::Connection& conn, const std::optional<std::string>& session_id,
                       const RowVisitor& visit);

// Whether the session has a pending approval.
Result<bool> has_pending(db::Connection& conn, std::string_view session_id);
// Whether the session has a plan execution queued or running.
Result<bool> has_active_execution(db::Connection& conn, std::string_view session_id);
// The request ids of the session's pending approvals.
Result<std::vector<std::string>> pending_ids(db::Connection& conn, std::string_view session_id);
// The session of a row; none when there is no such row.
Result<std::optional<std::string>> session_of(db::Connection& conn, std::string_view request_id);

// ---- Writes of the plan manager ----

// A new pending proposal (version 1). A second pending row of the session fails on the unique
// pending index, a repeated tool call id on its unique column.
struct NewProposal {
  std::string_view request_id;
  std::string_view session_id;
  std::string_view turn_id;
  std::string_view tool_call_id;
  std::string_view kind;
  std::string_view plan_markdown;  // stored unchanged
  std::string_view title;          // already trimmed
  std::string_view question;       // already trimmed
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::string_view artifact_relative_path;
  std::string_view artifact_sha256;
  int64_t artifact_size_bytes = 0;
};
Status insert_pending(db::Connection& conn, const NewProposal& p);

// Decides a pending, unexpired row of this version whose ids all match: status, action, target,
// resolved_at and updated_at (now), error code cleared, execution id and state, version + 1.
struct Decision {
  std::string_view status;  // "approved" or "rejected"
  std::string_view action;
  std::optional<std::string_view> target_permission_mode;
  std::optional<std::string_view> execution_id;
  std::optional<std::string_view> execution_state;
  std::string_view request_id;
  std::string_view session_id;
  std::string_view turn_id;
  std::string_view tool_call_id;
  int64_t expected_version = 0;
  int64_t now = 0;
};
Result<int64_t> decide_pending(db::Connection& conn, const Decision& d);

// queued -> running for this execution id and version.
Result<int64_t> claim_queued(db::Connection& conn, std::string_view execution_id,
                             int64_t expected_version, int64_t now);
// queued or running -> `state` with `error_code`, for this execution id and version.
Result<int64_t> finish_active(db::Connection& conn, std::string_view execution_id,
                              std::string_view state, const std::optional<std::string>& error_code,
                              int64_t expected_version, int64_t now);
// pending -> interrupted (PLAN_APPROVAL_INTERRUPTED) for this request id.
Result<int64_t> interrupt_pending(db::Connection& conn, std::string_view request_id, int64_t now);

// ---- Session mode changes made by plans (conditional updates of `sessions`) ----

// agent -> `kind`, only while `turn_id` is running in the session and no plan execution of the
// session is queued or running.
Result<int64_t> enter_contract_mode(db::Connection& conn, std::string_view session_id,
                                    std::string_view turn_id, std::string_view kind, int64_t now);
// `kind` -> agent with the given permission mode, only while the session is still in `kind`.
Result<int64_t> leave_contract_mode(db::Connection& conn, std::string_view session_id,
                                    std::string_view kind, std::string_view permission_mode,
                                    int64_t now);

}  // namespace db::plan_approvals
