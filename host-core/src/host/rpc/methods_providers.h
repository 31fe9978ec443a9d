// Handlers of the `providers` methods: list, read, create, update, delete and order providers,
// read and replace a provider's API key, cache and list the models the desktop discovered, and
// tell whether a provider is ready to use (from the stored record only; no network call).
//
// Each handler reads its parameters first (a failure is answered without locking), then holds
// the state lock once, for the one provider operation and the building of its result.
// Create and update failures go through the provider error mapper (1002 for
// MODEL_ALIAS_TOO_LONG and MODEL_BINDINGS_DEGRADED, else 1000 INTERNAL); the other methods
// answer every operation failure as 1000 INTERNAL.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult providers_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_update(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_delete(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_reorder(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_get_secret(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_set_secret(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_list_models(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_cache_models(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult providers_test_connection(const state::SharedStateHandle&, Outgoing&,
                                        nlohmann::json&);

}  // namespace rpc::methods
