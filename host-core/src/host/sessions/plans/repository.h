// Reads of stored plan proposals: one row of `plan_approvals` as a `PlanProposal`, the lists the
// plan manager and the plan methods show, the plan history shown with a session's messages, and
// the session and turn facts a submission is checked against.
//
// Failures are the database's texts unchanged (prepare, bind, step, or a column of the wrong
// type: "Invalid column type Null at index: 0, name: request_id"), and the bare code word
// "PLAN_SESSION_NOT_FOUND" where said. A list ends at its first unreadable row with that row's
// error: no partial list is returned.
//
// Thread safety: runs on the database's one connection, which the caller reaches while holding
// the application state's lock. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
#include "db/statement.h"
#include "error.h"
#include "sessions/plans/model.h"

namespace plans::repository {

// A row whose first 23 columns are the proposal columns (db/plan_approvals.h). Times become RFC
// 3339 text; a null kind becomes "plan"; the artifact is present only when its path, digest and
// size are all set, a negative size reading as 0. A column of the wrong type fails the whole
// mapping; a proposal is never returned half filled.
Result<model::PlanProposal> proposal_from_row(const db::Statement& row);

// The proposals of the session submitted by these tool calls, oldest first, each with whether a
// later proposal of the same session and kind exists (whatever its status). The ids travel as
// one JSON array parameter, so one statement serves any number of them. An empty list still
// runs the statement; callers that have no ids skip the call.
Result<std::vector<model::PlanHistoryEntry>> history_for_tool_calls(
    db::Connection& conn, std::string_view session_id,
    const std::vector<std::string>& tool_call_ids);

// The proposal with this id; none when there is no row.
Result<std::optional<model::PlanProposal>> get_proposal(db::Connection& conn,
                                                        std::string_view proposal_id);
// The proposal whose execution has this id; none when there is no row.
Result<std::optional<model::PlanProposal>> proposal_for_execution(db::Connection& conn,
                                                                  std::string_view execution_id);
// Pending proposals of the session (or of all sessions when none), newest first. Does not
// expire anything: the manager's pending_for_session does that first.
Result<std::vector<model::PlanProposal>> pending_proposals(
    db::Connection& conn, const std::optional<std::string>& session_id);
// Proposals whose execution is queued, of the session (or of all), oldest first.
Result<std::vector<model::PlanProposal>> queued_proposals(
    db::Connection& conn, const std::optional<std::string>& session_id);

// The kind a proposal of this session must have: "plan" or "goal" when the session's mode
// (normalised) is that contract mode, none in agent mode. A missing session fails with
// "PLAN_SESSION_NOT_FOUND".
Result<std::optional<std::string>> session_submit_kind(db::model::Database& db,
                                                       std::string_view session_id);

// Whether the turn is running in this session.
Result<bool> live_turn_belongs_to_session(db::Connection& conn, std::string_view session_id,
                                          std::string_view turn_id);

}  // namespace plans::repository
