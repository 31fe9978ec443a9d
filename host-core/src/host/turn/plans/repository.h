// Reads of stored plan proposals: one row of `plan_approvals` as a `PlanProposal`, and the plan
// history shown with a session's messages.
//
// Failures are the database's texts unchanged (prepare, bind, step, or a column of the wrong
// type: "Invalid column type Null at index: 0, name: request_id").
//
// Thread safety: runs on the database's one connection, which the caller reaches while holding
// the application state's lock. Nothing here writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"
#include "error.h"
#include "turn/plans/model.h"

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

}  // namespace plans::repository
