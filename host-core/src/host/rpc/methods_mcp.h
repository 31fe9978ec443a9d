// Handlers of the `mcp.*` methods: parameters read before the state lock, one hold of the lock
// around the one registry call, registry failures mapped by rpc::scope_err.
//
// Answers: {servers: [record…], statuses: []} for list and active (no server is ever started
// by the host, so there is no status to report); {server: record | null} for the single-server
// methods (upsert and transfer never answer null); {ok: bool} for remove.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult mcp_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_active(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_upsert(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_remove(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_set_enabled(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_set_scope(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult mcp_transfer(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
