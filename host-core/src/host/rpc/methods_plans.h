// Handlers of the `plans` methods: the desktop drives a session's plan or goal through the plan
// manager (turn/plans/manager.h) and learns of each move from the notification `plans.changed`.
//
//   plans.enter             sessionId, turnId, toolCallId (text), kind      -> ok, state, kind
//   plans.submit            sessionId (text), title, markdown, question (string), turnId,
//                           toolCallId (text), kind                         -> status, proposal
//   plans.pending           sessionId (optional)                            -> plans, state, kind
//   plans.resolve           proposalId, sessionId, turnId, toolCallId (text), action (optional,
//                           default ""), version (optional integer), targetPermissionMode
//                           (optional)   -> ok, proposal, state, action, targetPermissionMode,
//                                           execution
//   plans.queuedExecutions  sessionId (optional)                            -> executions
//   plans.claimExecution    executionId (text)                              -> execution
//   plans.finishExecution   executionId (text), status (string), errorCode (optional, read
//                           under the lock)                                 -> execution
//   plans.abort             sessionId (text)                                -> ok, changed
//
// Parameters are read in the listed order and the first failure answers, before anything is
// locked: 1002 INVALID_PARAMS "<key> required" (text: a string not blank after trimming, passed
// on untrimmed; string: any string, the empty one too) or "kind must be 'plan' or 'goal'" (kind:
// absent or not a string means "plan"). Optional values of another type count as absent.
// Failures of the plan manager, and the plan words of the workspace resolvers, answer through
// plan_rpc_err (1015; storage failures as PLAN_INTERNAL); the resolvers' 1007 and 1000 errors
// pass unchanged.
//
// `plans.changed` is sent once for each successful enter, submit, resolve, claim and finish,
// and for an abort that changed something; never on failure, even when an earlier step of the
// same call already changed state. It always goes out before the response line: enter queues it
// while still holding the state lock, the others right after releasing it.
//
// Thread safety: each handler holds the state lock once, around its plan manager calls, and waits
// for nothing inside it.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult plans_enter(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_submit(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_pending(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_resolve(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_queued_executions(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_claim_execution(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_finish_execution(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plans_abort(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
