#include "rpc/methods_secrets.h"

#include "db/audit_log.h"
#include "json/params.h"

namespace rpc::methods {

using nlohmann::json;

HandlerResult secrets_set(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto ref = require_string(params, "secretRef");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto value = require_string(params, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  auto st = state->lock();
  auto backend = st->secrets.set(*ref, *value);
  if (!backend) return std::unexpected(internal(backend.error()));
  return json{{"ok", true}, {"backend", *backend}};
}

HandlerResult secrets_delete(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto ref = require_string(params, "secretRef");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto st = state->lock();
  if (auto done = st->secrets.remove(*ref); !done) return std::unexpected(internal(done.error()));
  return json{{"ok", true}};
}

HandlerResult secrets_has(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto ref = require_string(params, "secretRef");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto st = state->lock();
  return json{{"has", st->secrets.has(*ref)}};
}

HandlerResult secrets_get_for_runtime(const state::SharedStateHandle& state, Outgoing&,
                                      json& params) {
  auto ref = require_string(params, "secretRef");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto st = state->lock();
  auto value = st->secrets.get(*ref);
  if (!value) return std::unexpected(internal(value.error()));
  return json{{"value", *value ? json(**value) : json(nullptr)}};
}

HandlerResult audit_append(const state::SharedStateHandle& state, Outgoing&, json& params) {
  std::string kind = ::json::get_string(params, "kind").value_or("custom");
  std::optional<std::string> session_id = ::json::get_string(params, "sessionId");
  json payload = json::object();
  if (const json* p = ::json::member(params, "payload")) payload = *p;
  auto st = state->lock();
  if (auto done = audit::append_to(st->db.conn, kind, session_id, std::move(payload)); !done)
    return std::unexpected(internal(done.error()));
  return json{{"ok", true}};
}

}  // namespace rpc::methods
