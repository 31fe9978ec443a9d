// The plan manager: carries a session through plan mode and goal mode. Inside a running turn the
// agent enters a contract mode, then submits one proposal (title, markdown, question), which is
// saved as a file in the workspace (artifact.h) and waits for the user's decision; an approval
// returns the session to agent mode with the permission mode the user chose and queues an
// execution of the plan, which the desktop claims and later finishes. Plan and goal behave alike
// and differ only in the kind recorded and the folder of the file.
//
// The manager keeps no state: every operation works on the session row, the turn rows and the
// `plan_approvals` table, and every change is one transaction together with its audit record.
// Changes are conditional updates carrying the state they expect (status 'pending', execution
// state, `version`, an unexpired `expires_at`, the session's mode); one that changes no row is
// reported as stale instead of overwriting a newer state. The unique index on pending rows backs
// the one-pending-proposal rule. Overdue approvals are expired (approval.h, in a transaction of
// their own) first by submit, resolve, abort_session, state_for_session and pending_for_session.
//
// Failures are bare code words (approval.h plan_error):
//   PLAN_INVALID_ARGUMENT          enter, submit: a blank id or text, a kind not "plan"/"goal"
//   PLAN_SESSION_NOT_FOUND         enter, submit, state_for_session: no session row
//   PLAN_ALREADY_ACTIVE            enter: the session is not in agent mode
//   PLAN_APPROVAL_STALE            enter: the update changed nothing (turn not running here, an
//                                  execution queued or running, mode changed); submit: the turn
//                                  is not running in this session; resolve: ids differ, the
//                                  expected version differs, or the update changed nothing
//   PLAN_NOT_ACTIVE                submit: no contract mode; resolve: the session left the mode
//   PLAN_KIND_MISMATCH             submit: the session's contract mode is the other kind
//   PLAN_ALREADY_PENDING           submit: a proposal of the session is pending
//   PLAN_MARKDOWN_TOO_LARGE        submit: markdown over 524,288 bytes
//   PLAN_NOT_FOUND                 resolve: no such proposal; any write: the row is gone after
//   PLAN_INVALID_ACTION            resolve: action not "approve" or "reject"
//   PLAN_APPROVAL_TIMEOUT          resolve: the proposal expired
//   PLAN_PERMISSION_MODE_REQUIRED  resolve: approval without a target permission mode
//   PLAN_PERMISSION_MODE_INVALID   resolve: a target other than ask, accept-edits, auto
//   PLAN_WORKSPACE_REQUIRED        resolve: approval without a workspace
//   PLAN_ARTIFACT_NOT_READY        resolve: the proposal has no artifact
//   PLAN_EXECUTION_ACTIVE          resolve: approval while an execution of the session is active
//   PLAN_APPROVAL_CONFLICT         resolve: a different decision on a decided proposal
//   PLAN_EXECUTION_NOT_FOUND       claim, finish: no such execution, or an incomplete one
//   PLAN_EXECUTION_STALE           claim: not queued or the update changed nothing; finish: no
//                                  usable state or the update changed nothing
//   PLAN_EXECUTION_STATUS_INVALID  finish: a state other than "completed" or "interrupted"
//   PLAN_EXECUTION_CONFLICT        finish: already finished with the other state
// and the artifact codes of artifact.h from submit and resolve. Database failures (a repeated
// tool call id included) pass through unchanged. A failed operation leaves everything as it was,
// except folders made for a plan file; a failed submit leaves neither a row nor a file.
//
// Thread safety: every operation runs on the database's one connection while the caller holds
// the application state lock, so no two plan operations of the host interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/plans/model.h"

namespace plans::model {

class PlanManager {
 public:
  // Enters the contract mode `kind` for a turn running in a session that is in agent mode and
  // has no plan execution queued or running. Audit "plan_entered".
  static Status enter(db::model::Database& db, std::string_view session_id,
                      std::string_view turn_id, std::string_view tool_call_id,
                      std::string_view kind);

  // Publishes the markdown and stores a pending proposal (version 1, expiring 30 minutes after
  // creation, title and question trimmed), records the file as written by the turn, audit
  // "plan_submitted". Returns the stored proposal.
  static Result<PlanProposal> submit(db::model::Database& db, const PlanSubmitInput& input);

  // Approves or rejects a pending proposal (approval: a valid target permission mode, a
  // workspace, the verified file, no active execution; the session returns to agent mode with
  // that permission mode and an execution is queued). Audit "plan_approval_resolved". The same
  // decision repeated on a decided proposal returns the stored outcome.
  static Result<PlanResolution> resolve(db::model::Database& db, const PlanResolveInput& input);

  // queued -> running. Audit "plan_execution_claimed".
  static Result<PlanExecution> claim_execution(db::model::Database& db,
                                               std::string_view execution_id);

  // queued or running -> "completed" (error code cleared) or "interrupted" (the given code, else
  // PLAN_EXECUTION_INTERRUPTED). Finishing again with the same state returns the stored
  // execution. Audit "plan_execution_finished".
  static Result<PlanExecution> finish_execution(db::model::Database& db,
                                                std::string_view execution_id,
                                                std::string_view state,
                                                const std::optional<std::string>& error_code);

  // Interrupts the session's pending proposals (PLAN_APPROVAL_INTERRUPTED), each with audit
  // "plan_approval_terminal"; the session's mode stays. False, with no transaction opened, when
  // nothing was pending.
  static Result<bool> abort_session(db::model::Database& db, std::string_view session_id);

  // "inactive" in agent mode, else "awaiting_approval" with a pending proposal, else "planning".
  static Result<std::string> state_for_session(db::model::Database& db,
                                               std::string_view session_id);

  // Pending proposals of the session (or of all sessions), newest first.
  static Result<std::vector<PlanProposal>> pending_for_session(
      db::model::Database& db, const std::optional<std::string>& session_id);

  // Queued executions of the session (or of all), oldest first; expires nothing.
  static Result<std::vector<PlanExecution>> queued_executions(
      db::model::Database& db, const std::optional<std::string>& session_id);

  static Result<std::optional<PlanProposal>> proposal_for_execution(db::model::Database& db,
                                                                    std::string_view execution_id);
};

}  // namespace plans::model
