#include "rpc/methods_agents.h"

#include "capabilities/subagents/registry.h"
#include "json/params.h"
#include "rpc/capability_family.h"
#include "rpc/capability_params.h"
#include "rpc/error_mappers.h"

namespace rpc::methods {

using nlohmann::json;
using user_subagents::UserSubagentRecord;

namespace {

HandlerResult record_list(Result<std::vector<UserSubagentRecord>> records) {
  if (!records) return std::unexpected(subagent_err(std::move(records.error())));
  json arr = json::array();
  for (const auto& r : *records) arr.push_back(user_subagents::record_to_json(r));
  return json{{"subagents", std::move(arr)}};
}

struct Subagents {
  using Record = UserSubagentRecord;
  static constexpr std::string_view kOne = "subagent";
  static auto& registry(state::AppState& st) { return st.subagents; }
  static JsonRpcError error(Error e) { return subagent_err(std::move(e)); }
  static json to_json(const Record& r) { return user_subagents::record_to_json(r); }
};

bool enabled_param(const json& params) {
  return ::json::get_bool(params, "enabled").value_or(false);
}

}  // namespace

HandlerResult agents_list(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  return record_list(st->subagents.scan());
}

HandlerResult agents_active(const state::SharedStateHandle& state, Outgoing&, json& params) {
  std::optional<std::string> path = ::json::get_string(params, "projectPath");
  auto st = state->lock();
  return record_list(st->subagents.active_for(path));
}

HandlerResult agents_read(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto doc = st->subagents.read(*id);
  if (!doc) return std::unexpected(subagent_err(std::move(doc.error())));
  if (!*doc) return json{{"body", nullptr}, {"subagent", nullptr}};
  return json{{"body", (*doc)->body},
              {"subagent", user_subagents::record_to_json((*doc)->record)}};
}

HandlerResult agents_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = parse_subagent_input(params);
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Subagents>(st->subagents.create(*input));
}

HandlerResult agents_update(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto input = parse_subagent_input(params);
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Subagents>(st->subagents.update(*id, *input));
}

HandlerResult agents_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto removed = st->subagents.remove(*id);
  if (!removed) return std::unexpected(subagent_err(std::move(removed.error())));
  return json{{"ok", *removed}};
}

HandlerResult agents_set_enabled(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  const bool enabled = enabled_param(params);
  auto st = state->lock();
  return capability_family::one_or_error<Subagents>(st->subagents.set_enabled(*id, enabled));
}

HandlerResult agents_set_scope(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::set_scope<Subagents>(state, params);
}

HandlerResult agents_disabled_builtins(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  return json{{"disabled", st->subagents.disabled_builtins()}};
}

HandlerResult agents_set_builtin_enabled(const state::SharedStateHandle& state, Outgoing&,
                                         json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  const bool enabled = enabled_param(params);
  auto st = state->lock();
  auto handle = st->subagents.set_builtin_enabled(*id, enabled);
  if (!handle) return std::unexpected(subagent_err(std::move(handle.error())));
  return json{{"enabled", enabled}, {"id", std::move(*handle)}};
}

}  // namespace rpc::methods
