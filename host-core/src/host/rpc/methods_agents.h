// Handlers of the `agents.*` methods (the user's subagents and the switches of the built-in
// ones): parameters read before the state lock, one hold of the lock around the one registry
// call, registry failures mapped by rpc::subagent_err (1017 SUBAGENT_INVALID, else 1000).
//
// Answers: {subagents: [record…]} for list and active; {subagent: record | null} for create
// (never null), update, setEnabled and setScope; {subagent, body} for read, both null for an
// unknown identifier; {ok: bool} for remove; {disabled: [handle…]} for disabledBuiltins;
// {id: stored handle, enabled: the flag asked for} for setBuiltinEnabled. `enabled` counts only
// as a JSON boolean; anything else is false.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult agents_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_active(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_read(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_update(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_remove(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_set_enabled(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_set_scope(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult agents_disabled_builtins(const state::SharedStateHandle&, Outgoing&,
                                       nlohmann::json&);
HandlerResult agents_set_builtin_enabled(const state::SharedStateHandle&, Outgoing&,
                                         nlohmann::json&);

}  // namespace rpc::methods
