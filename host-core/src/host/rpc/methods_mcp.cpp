#include "rpc/methods_mcp.h"

#include "capabilities/mcp/registry.h"
#include "json/params.h"
#include "rpc/capability_params.h"
#include "rpc/error_mappers.h"

namespace rpc::methods {

using nlohmann::json;
using mcp_servers::McpServerRecord;

namespace {

json server_list(const std::vector<McpServerRecord>& records) {
  json arr = json::array();
  for (const auto& r : records) arr.push_back(mcp_servers::record_to_json(r));
  return json{{"servers", std::move(arr)}, {"statuses", json::array()}};
}

json one_server(const std::optional<McpServerRecord>& record) {
  return json{{"server", record ? mcp_servers::record_to_json(*record) : json(nullptr)}};
}

// The answer of a call that yields one server (or none), or the call's error.
template <class T>
HandlerResult one_server_or_error(Result<T> record) {
  if (!record) return std::unexpected(scope_err(std::move(record.error())));
  return one_server(*record);
}

// `server` when present (whatever its value) is read as the input, else the whole `params`.
std::expected<mcp_servers::McpServerInput, JsonRpcError> parse_server_input(const json& params) {
  const auto* wrapped = ::json::member(params, "server");
  auto input = mcp_servers::read_server_input(wrapped != nullptr ? *wrapped : params);
  if (!input) return std::unexpected(rpc_err(1002, input.error().message, "INVALID_PARAMS"));
  return std::move(*input);
}

}  // namespace

HandlerResult mcp_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(query.error());
  auto st = state->lock();
  auto records = st->mcp_servers.list(query->level, query->project_path);
  if (!records) return std::unexpected(scope_err(std::move(records.error())));
  return server_list(*records);
}

HandlerResult mcp_active(const state::SharedStateHandle& state, Outgoing&, json& params) {
  std::optional<std::string> path = ::json::get_string(params, "projectPath");
  auto st = state->lock();
  auto records = st->mcp_servers.active_for(path);
  if (!records) return std::unexpected(scope_err(std::move(records.error())));
  return server_list(*records);
}

HandlerResult mcp_upsert(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = parse_server_input(params);
  if (!input) return std::unexpected(input.error());
  auto st = state->lock();
  return one_server_or_error(st->mcp_servers.upsert(*input));
}

HandlerResult mcp_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(id.error());
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(query.error());
  auto st = state->lock();
  auto removed = st->mcp_servers.remove(*id, query->level, query->project_path);
  if (!removed) return std::unexpected(scope_err(std::move(removed.error())));
  return json{{"ok", *removed}};
}

HandlerResult mcp_set_enabled(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(id.error());
  const bool enabled = ::json::get_bool(params, "enabled").value_or(false);
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(query.error());
  auto st = state->lock();
  return one_server_or_error(
      st->mcp_servers.set_enabled(*id, enabled, query->level, query->project_path));
}

HandlerResult mcp_set_scope(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(id.error());
  auto scope = parse_scope(params);
  if (!scope) return std::unexpected(scope.error());
  auto st = state->lock();
  return one_server_or_error(st->mcp_servers.set_scope(*id, *scope));
}

HandlerResult mcp_transfer(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(id.error());
  auto from = parse_capability_target(params, "from");
  if (!from) return std::unexpected(from.error());
  auto to = parse_capability_target(params, "to");
  if (!to) return std::unexpected(to.error());
  auto st = state->lock();
  auto record = st->mcp_servers.transfer(*id, {from->level, from->project_path},
                                         {to->level, to->project_path});
  if (!record) return std::unexpected(scope_err(std::move(record.error())));
  return one_server(*record);
}

}  // namespace rpc::methods
