// Methods with which the desktop asks about and steers the agent's tool calls: permission
// evaluation, the pending requests and their answers, session grants, the checklist, the
// rollback of one reviewed change, the tool catalogue and the abort of one call.
//
// Parameter failures answer before any lock: 1002 INVALID_PARAMS "<key> required" (requestId,
// sessionId, snapshotId, toolCallId), for todos.get 1002 INVALID_ARGUMENT "sessionId required".
// Every handler but tools.list holds the state lock for its whole body; a tool call woken by
// permissions.resolve or tools.abort runs on after the lock is released.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "rpc/handler.h"

namespace rpc::methods {

// {decision: "allow-once" | "allow-session" | "deny" | null, risk, externalPathPermission}.
// Registers nothing (resolving the workspace may create the session's scratch folder).
HandlerResult permissions_evaluate(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
// {requests: [...]}, oldest first; only the session's when `sessionId` is a string.
HandlerResult permissions_pending(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
// Only exactly "allow-once" and "allow-session" allow; anything else denies. An unknown request
// is 1007 NOT_FOUND "NOT_FOUND".
HandlerResult permissions_resolve(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult permissions_list_session_grants(const state::SharedStateHandle&, Outgoing&,
                                              nlohmann::json&);
HandlerResult permissions_clear_session_grants(const state::SharedStateHandle&, Outgoing&,
                                               nlohmann::json&);
HandlerResult todos_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
// The rollback outcome; on "rolledBack" and "alreadyRolledBack" the file's line tags are
// forgotten and the tool message is marked "rolledBack" (a failure of that mark is 1000 although
// the file is restored).
HandlerResult review_rollback(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
// {tools: the built-in definitions, then the scheduled-task ones}; takes no lock.
HandlerResult tools_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
// {ok, found (a pending request was denied or a running call switched), queued (a tombstone
// was left), aborted (always true)}.
HandlerResult tools_abort(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
