// The entry of the configSync methods and their error mapper.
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

// The error object of a configSync failure. Looks only at the outermost text (never at the
// causes it wraps), which becomes the message whole. The word is the text before the first ':'
// with white space trimmed at both ends (it may be empty), or "INTERNAL" when there is no colon:
// CONFIG_SYNC_LOCKED 1001; CONFIG_SYNC_INVALID, CONFIG_SYNC_CRYPTO, CONFIG_SYNC_UNSUPPORTED,
// CONFIG_SYNC_LIMIT_EXCEEDED, CONFIG_SYNC_MAPPING_REQUIRED 1002; CONFIG_SYNC_SECURITY 1003;
// CONFIG_SYNC_CONFLICT 1008; any other word 1000, kept as the errorCode. Cannot fail; pure.
JsonRpcError config_sync_rpc_err(const Error& e);

}  // namespace rpc
