// The entry of the configSync methods (their failures are answered by config_sync_rpc_err in
// rpc/error_mappers.h).
//
// The dispatcher hands every request whose method name begins with "configSync." to handle(),
// whole, after its gate (handshake done, not shutting down) and with the state lock released.
// handle() matches the full name exactly (letter case counts) and runs the method's body
// (config_sync/engine/handlers.h) against the shared state; a name it does not serve fails with
// "CONFIG_SYNC_INVALID: unknown config sync method" (code 1002), never with -32601. The names of
// the sync, approval, mapping, history and restore methods are answered that way too until
// their bodies exist.
//
// Runs on a request thread inside the request's context: every lock and WebDAV wait may throw
// runtime::Cancelled when the request's budget passes; the caller catches it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "error.h"
#include "rpc/error_mappers.h"
#include "common/error_object.h"
#include "common/outgoing.h"
#include "app/state.h"

namespace rpc {

inline constexpr std::string_view kConfigSyncPrefix = "configSync.";

namespace config_sync_rpc {

// The method's result (the public state for all but test), or its failure's error text.
Result<nlohmann::json> handle(const nlohmann::json& params, const state::SharedStateHandle& state,
                              std::string_view method, Outgoing& notifications);

}  // namespace config_sync_rpc

}  // namespace rpc
