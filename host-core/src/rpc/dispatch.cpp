#include "rpc/dispatch.h"

#include <memory>

namespace rpc {

namespace {

using Value = nlohmann::json;

std::unique_ptr<TestingHooks>& hooks_slot() {
  static std::unique_ptr<TestingHooks> hooks;
  return hooks;
}

// A non-negative integer gives its low 32 bits; anything else (absent, negative, a fraction, a
// string) counts as 0.
uint32_t protocol_version_of(const Value& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("protocolVersion");
  if (it == params.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  const int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

HandlerResult handshake(const state::SharedStateHandle& state, const Value& params) {
  uint32_t client = protocol_version_of(params);
  if (client != kProtocolVersion)
    return std::unexpected(rpc_err(1011,
                                   "protocol mismatch: client=" + std::to_string(client) +
                                       " host=" + std::to_string(kProtocolVersion),
                                   "PROTOCOL_MISMATCH"));
  auto st = state->lock();
  st->handshake_done = true;
  return Value{{"capabilities",
                {"tools", "sessions", "providers", "secrets", "plugins", "permissions", "scheduled",
                 "artifacts", "plans", "search", "turns", "notifications"}},
               {"protocolVersion", kProtocolVersion},
               {"version", std::string(kHostVersion)}};
}

std::optional<JsonRpcError> gate(const state::SharedStateHandle& state) {
  auto st = state->lock();
  if (!st->handshake_done) return rpc_err(1001, "handshake required", "UNAUTHORIZED");
  if (st->shutting_down) return rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  return std::nullopt;
}

}  // namespace

HandlerResult handle_request(const state::SharedStateHandle& state, Outgoing& out,
                             std::string_view method, Value params) {
  if (method == "app.handshake") return handshake(state, params);
  if (auto refused = gate(state)) return std::unexpected(std::move(*refused));
  if (const TestingHooks* hooks = testing_hooks(); hooks && hooks->methods) {
    if (auto r = hooks->methods(method, params)) return std::move(*r);
  }
  return std::unexpected(
      rpc_err(-32601, "method not found: " + std::string(method), "NOT_FOUND"));
}

bool is_answer_method(std::string_view method) {
  return method == "permissions.resolve" || method == "plugins.resolveExecution" ||
         method == "tools.abort";
}

void install_testing_hooks(TestingHooks hooks) {
  hooks_slot() = std::make_unique<TestingHooks>(std::move(hooks));
}

const TestingHooks* testing_hooks() { return hooks_slot().get(); }

}  // namespace rpc
