// Derivations from a stored proposal: the execution of an approved plan, and the outcome of a
// decision as the plan manager returns it.
//
// Thread safety: pure functions.
#pragma once

#include <optional>

#include "sessions/plans/model.h"

namespace plans::execution {

// None unless the proposal carries an execution id, an execution state, an artifact and a
// target permission mode (so never for a pending, rejected or expired proposal).
std::optional<model::PlanExecution> execution_from_proposal(const model::PlanProposal& p);

// Status, action and target copied from the proposal, with its execution when it has one.
model::PlanResolution resolution_from_proposal(const model::PlanProposal& p);

}  // namespace plans::execution
