// Handlers of the workspace methods: the one project folder open as the current workspace.
//
// The open folder is remembered across restarts: `workspace.set` stores its project's id as a
// JSON integer under the key-value entry app/currentProjectId, `workspace.clear` deletes the
// entry, and the handshake reopens the folder the entry names. Opening or closing a folder
// first forgets every session's hashline state, since line tags recorded against one folder
// mean nothing in another.
//
// Failures: "path required" (1002 INVALID_PARAMS) before the lock; every storage failure is
// 1000 INTERNAL with its text. A folder opened by `workspace.set` stays open when its project
// row or the remembered id cannot be written.
//
// Thread safety: handlers run on request threads and hold the state lock for their whole body.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult workspace_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult workspace_set(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult workspace_clear(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
