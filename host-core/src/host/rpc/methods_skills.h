// Handlers of the `skills.*` methods: parameters read before the state lock, one hold of the
// lock around the one registry call, registry failures mapped by rpc::skill_err.
//
// Answers: {skills: [record…]} for list and active; {skill: record | null} for the single-skill
// methods (create, import and transfer never answer null); {skill, body} for read, both null
// for an unknown identifier; {ok: bool} for remove.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult skills_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_active(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_read(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_import(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_update(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_remove(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_set_enabled(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_set_scope(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult skills_transfer(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
