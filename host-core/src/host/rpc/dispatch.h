// The dispatcher: turns one request (method and params) into a result value or an error object.
//
// Order of checks: `app.handshake` is answered at once (no gate, so it works also while the
// host shuts down; what it reads of the last project is kept until anything is committed to the
// database, see db/change_stamp.h); every other method first passes the gate (1001 UNAUTHORIZED "handshake
// required" before the handshake, 1001 HOST_SHUTTING_DOWN "host is shutting down" once shutdown
// began; the gate reads the state's mirrored flags, see app/state.h, so it does not queue for
// the state lock), then is matched by name: a name of at least 22 bytes beginning
// "session.collaboration." goes whole to the collaboration operations, under the state lock, and
// their failures through session_collaboration_rpc_err (the owner answers unknown names under
// the prefix); a name beginning "configSync." goes whole to config_sync_rpc::handle, its failures
// through config_sync_rpc_err; then the exact names of the method table; then a name beginning
// "scheduled." goes whole to scheduled_rpc::handle under the state lock, its error objects passed
// on unchanged (the owner answers unknown names under the prefix); an unknown name is -32601.
//
// Runs on a request thread inside the request's context: the state lock and every other wait
// may throw runtime::Cancelled when the request's budget passes; the caller catches it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/handler.h"
#include "common/error_object.h"
#include "common/outgoing.h"
#include "app/state.h"

namespace rpc {

inline constexpr uint32_t kProtocolVersion = 11;
inline constexpr std::string_view kHostVersion = "0.0.1";
inline constexpr std::string_view kHostName = "velt-host-core";


HandlerResult handle_request(const state::SharedStateHandle& state, Outgoing& out,
                             std::string_view method, nlohmann::json params);

// Test-only extensions, installed once at start-up by the testing host before serving; the
// shipped host never installs any. Read without a lock after installation.
struct TestingHooks {
  // Consulted after the gate for names the table does not know; nullopt: not a test method.
  std::function<std::optional<HandlerResult>(std::string_view method, const nlohmann::json& params,
                                             Outgoing& out)>
      methods;
  // Replaces every request's budget, so that budget expiry can be tested quickly (main hands it
  // to the serve loop).
  std::optional<uint64_t> budget_override_ms;
};
void install_testing_hooks(TestingHooks hooks);
const TestingHooks* testing_hooks();  // null in the shipped host

}  // namespace rpc
