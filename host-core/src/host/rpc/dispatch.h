// The dispatcher: turns one request (method and params) into a result value or an error object.
//
// handle_request answers `app.handshake` in any state, also while the host shuts down. Every
// other method fails with 1001 UNAUTHORIZED "handshake required" before the handshake and with
// 1001 HOST_SHUTTING_DOWN "host is shutting down" once shutdown began. Otherwise it goes to its
// handler in the method table, or to the owner of its family: session collaboration
// ("session.collaboration."), configuration sync ("configSync.") or scheduled tasks
// ("scheduled."). A family's owner answers every name under its prefix, unknown ones included,
// and its failures become error objects by the family's own mapping. Any other name is -32601
// NOT_FOUND "method not found: <method>".
//
// Locking: the caller holds no lock; the dispatcher and the handlers take the state lock where
// they need it. Runs on a request thread inside the request's context: the state lock and every
// other wait may throw runtime::Cancelled when the request's budget passes; the caller catches
// it.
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
