#include "rpc/methods_providers.h"

#include "json/params.h"
#include "providers/catalog.h"
#include "providers/order.h"
#include "providers/provider_secrets.h"
#include "providers/repository.h"
#include "rpc/error_mappers.h"
#include "rpc/providers_params.h"

namespace rpc::methods {

using nlohmann::json;
namespace repo = providers::repository;

namespace {

json provider_or_null(const std::optional<providers::model::ProviderPublic>& p) {
  return json{{"provider", p ? providers::model::to_json(*p) : json(nullptr)}};
}

}  // namespace

HandlerResult providers_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const bool include_disabled = ::json::get_bool(params, "includeDisabled").value_or(true);
  auto st = state->lock();
  auto list = repo::list_providers(st->db, st->secrets, include_disabled);
  if (!list) return std::unexpected(internal(list.error()));
  return json{{"providers", providers::model::to_json(*list)}};
}

HandlerResult providers_get(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto found = repo::get_provider(st->db, st->secrets, *id);
  if (!found) return std::unexpected(internal(found.error()));
  return provider_or_null(*found);
}

HandlerResult providers_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = providers::model::read_provider_create_input(params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  auto st = state->lock();
  auto created = repo::create_provider(st->db, st->secrets, *input);
  if (!created) return std::unexpected(provider_rpc_err(std::move(created.error())));
  return json{{"provider", providers::model::to_json(*created)}};
}

HandlerResult providers_update(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = providers::model::read_provider_update_input(params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  auto st = state->lock();
  auto updated = repo::update_provider(st->db, st->secrets, *input);
  if (!updated) return std::unexpected(provider_rpc_err(std::move(updated.error())));
  return provider_or_null(*updated);
}

HandlerResult providers_delete(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto removed = repo::delete_provider(st->db, st->secrets, *id);
  if (!removed) return std::unexpected(internal(removed.error()));
  return json{{"ok", *removed}};
}

HandlerResult providers_reorder(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = providers::order::read_reorder_input(params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  auto st = state->lock();
  auto placed = providers::order::reorder_providers(st->db, st->secrets, *input);
  if (!placed) return std::unexpected(internal(placed.error()));
  if (!*placed)
    return std::unexpected(rpc_err(1002, "provider or reorder target not found", "INVALID_PARAMS"));
  return json{{"ok", true}};
}

HandlerResult providers_get_secret(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto value = providers::credentials::get_secret_for_provider(st->db, st->secrets, *id);
  if (!value) return std::unexpected(internal(value.error()));
  return json{{"value", *value ? json(**value) : json(nullptr)}};
}

HandlerResult providers_set_secret(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  // Anything but a string (absent, null, a number) clears the key.
  const std::optional<std::string> value = ::json::get_string(params, "secretValue");
  auto st = state->lock();
  auto changed = repo::set_provider_secret(
      st->db, st->secrets, *id, value ? std::optional<std::string_view>(*value) : std::nullopt);
  if (!changed) return std::unexpected(internal(changed.error()));
  return provider_or_null(*changed);
}

HandlerResult providers_list_models(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  const std::optional<std::string> provider_id = ::json::get_string(params, "providerId");
  auto st = state->lock();
  auto models = providers::catalog::list_models(
      st->db, provider_id ? std::optional<std::string_view>(*provider_id) : std::nullopt);
  if (!models) return std::unexpected(internal(models.error()));
  return json{{"models", providers::model::to_json(*models)}};
}

HandlerResult providers_cache_models(const state::SharedStateHandle& state, Outgoing&,
                                     json& params) {
  auto input = read_cache_models_params(params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  auto st = state->lock();
  auto cached =
      providers::catalog::cache_discovered_models(st->db, input->provider_id, input->models);
  if (!cached) return std::unexpected(internal(cached.error()));
  auto models = providers::catalog::list_models(st->db, std::string_view(input->provider_id));
  if (!models) return std::unexpected(internal(models.error()));
  return json{{"cached", *cached}, {"models", providers::model::to_json(*models)}};
}

HandlerResult providers_test_connection(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto found = repo::get_provider(st->db, st->secrets, *id);
  if (!found) return std::unexpected(internal(found.error()));
  if (!*found) return std::unexpected(rpc_err(1007, "provider not found", "NOT_FOUND"));
  const bool ok = (*found)->has_secret || (*found)->auth_kind == "none";
  return json{{"ok", ok}, {"provider", providers::model::to_json(**found)}};
}

}  // namespace rpc::methods
