#include "rpc/methods_mcp.h"

#include "capabilities/mcp/registry.h"
#include "json/params.h"
#include "rpc/capability_family.h"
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

struct Servers {
  using Record = McpServerRecord;
  static constexpr std::string_view kOne = "server";
  static auto& registry(state::AppState& st) { return st.mcp_servers; }
  static JsonRpcError error(Error e) { return scope_err(std::move(e)); }
  static json to_json(const Record& r) { return mcp_servers::record_to_json(r); }
};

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
  if (!query) return std::unexpected(std::move(query.error()));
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
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Servers>(st->mcp_servers.upsert(*input));
}

HandlerResult mcp_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(std::move(query.error()));
  auto st = state->lock();
  auto removed = st->mcp_servers.remove(*id, query->level, query->project_path);
  if (!removed) return std::unexpected(scope_err(std::move(removed.error())));
  return json{{"ok", *removed}};
}

HandlerResult mcp_set_enabled(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::set_enabled<Servers>(state, params);
}

HandlerResult mcp_set_scope(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::set_scope<Servers>(state, params);
}

HandlerResult mcp_transfer(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::transfer<Servers>(state, params);
}

}  // namespace rpc::methods
