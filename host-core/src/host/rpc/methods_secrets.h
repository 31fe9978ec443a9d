// Handlers of the secret-store methods and `audit.append`.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult secrets_set(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult secrets_delete(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult secrets_has(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult secrets_get_for_runtime(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult audit_append(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
