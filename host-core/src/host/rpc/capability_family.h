// The shared shape of the capability method families (skills, MCP servers, subagents): the
// parameters are read before the state lock, the lock is held around the one registry call,
// and a registry failure goes through the family's own error mapper. The families differ only
// in which registry they call, how they map its errors and how one record is written, so a
// family names those three and the templates below do the rest.
//
// A family type F provides:
//   using Record = …;                                     the registry's record
//   static constexpr std::string_view kOne = "…";         answer key of one record
//   static auto& registry(state::AppState&);              its registry in the state
//   static JsonRpcError error(Error);                     its error mapper
//   static nlohmann::json to_json(const Record&);         how one record is written
//
// Locking: each handler takes the state lock once, after its parameters are read.
#pragma once

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/params.h"
#include "rpc/capability_params.h"
#include "rpc/handler.h"

namespace rpc::capability_family {

// {<kOne>: record | null}.
template <class F>
nlohmann::json one(const std::optional<typename F::Record>& record) {
  return nlohmann::json{
      {F::kOne, record ? F::to_json(*record) : nlohmann::json(nullptr)}};
}

// The answer of a call that yields one record (or none), or the call's error.
template <class F, class T>
HandlerResult one_or_error(Result<T> record) {
  if (!record) return std::unexpected(F::error(std::move(record.error())));
  return one<F>(*record);
}

// setEnabled over a level and project: `id`, `enabled` (false when missing or not a boolean),
// then the capability query.
template <class F>
HandlerResult set_enabled(const state::SharedStateHandle& state, nlohmann::json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  const bool enabled = ::json::get_bool(params, "enabled").value_or(false);
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(std::move(query.error()));
  auto st = state->lock();
  return one_or_error<F>(
      F::registry(*st).set_enabled(*id, enabled, query->level, query->project_path));
}

// setScope: `id`, then the activation scope.
template <class F>
HandlerResult set_scope(const state::SharedStateHandle& state, nlohmann::json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto scope = parse_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto st = state->lock();
  return one_or_error<F>(F::registry(*st).set_scope(*id, *scope));
}

// transfer: `id`, then the `from` and `to` targets.
template <class F>
HandlerResult transfer(const state::SharedStateHandle& state, nlohmann::json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto from = parse_capability_target(params, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = parse_capability_target(params, "to");
  if (!to) return std::unexpected(std::move(to.error()));
  auto st = state->lock();
  return one_or_error<F>(F::registry(*st).transfer(*id, {from->level, from->project_path},
                                                   {to->level, to->project_path}));
}

}  // namespace rpc::capability_family
