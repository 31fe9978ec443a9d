#include "providers/repository.h"

#include <spdlog/spdlog.h>

#include "providers/catalog.h"
#include "providers/config_doc.h"
#include "providers/model_bindings.h"
#include "providers/order.h"
#include "providers/parsed_config.h"
#include "providers/provider_secrets.h"
#include "providers/validation.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace providers::repository {

namespace {

constexpr size_t kMaxImportedIdBytes = 128;

Error owned_by_plugin(std::string_view id, std::string_view plugin) {
  return err("PROVIDER_OWNED_BY_PLUGIN",
             fmt::format("provider {} belongs to plugin {}", id, plugin));
}

credentials::ConfigOverrides overrides_of(const auto& input) {
  return {.supports_reasoning = input.supports_reasoning,
          .thinking_levels = input.supported_thinking_levels,
          .models = input.models,
          .context_window = input.context_window,
          .max_output_tokens = input.max_output_tokens,
          .temperature = input.temperature};
}

// The default model a create or update stores: the one given, else the first binding's id.
std::optional<std::string> default_model_of(const auto& input) {
  if (input.default_model_id) return input.default_model_id;
  if (input.models && !input.models->empty()) return input.models->front().id;
  return std::nullopt;
}

// Removes a key stored for a provider whose row was never written; what cannot be removed is
// logged (never the key itself), since the caller is already answering another failure.
void discard_key(db::model::Database& db, secrets::SecretStore& secrets, const std::string& ref) {
  if (auto st = secrets.remove(ref); !st)
    spdlog::warn("could not remove the key of a provider that was not created ref={} reason={}",
                 ref, st.error().message);
  if (auto st = db::providers::delete_secret_meta(db, ref); !st)
    spdlog::warn(
        "could not remove the key metadata of a provider that was not created ref={} "
        "reason={}",
        ref, st.error().message);
}

Result<ProviderPublic> create_with(db::model::Database& db, secrets::SecretStore& secrets,
                                   std::string id, const ProviderCreateInput& input,
                                   std::string_view missing_text) {
  const int64_t now = db::now_ms();
  if (input.models) {
    if (auto st = validation::validate_model_aliases(*input.models); !st)
      return fail(std::move(st.error()));
  }
  // The whole document is built before anything is written, so refused headers leave no key
  // behind.
  std::string doc = credentials::build_provider_config_json(overrides_of(input));
  if (input.oauth_account_label) {
    auto next = credentials::config_with_oauth_account_label(doc, *input.oauth_account_label);
    if (!next) return fail(std::move(next.error()));
    doc = std::move(*next);
  }
  if (input.headers) {
    auto next = credentials::config_with_headers(doc, *input.headers);
    if (!next) return fail(std::move(next.error()));
    doc = std::move(*next);
  }

  const std::string ref = credentials::api_key_ref(id);
  std::optional<std::string> stored_ref;
  if (input.secret_value && !input.secret_value->empty()) {
    auto backend = secrets.set(ref, *input.secret_value);
    if (!backend) return fail(std::move(backend.error()));
    if (auto st = credentials::upsert_secret_meta(db, ref, id, *backend); !st) {
      discard_key(db, secrets, ref);
      return fail(std::move(st.error()));
    }
    stored_ref = ref;
  }

  db::providers::NewProviderRow row{
      .id = id,
      .name = input.name,
      .vendor_key = input.vendor_key.value_or("custom"),
      .type = input.type.value_or("openai_compatible"),
      .protocol = input.protocol.value_or("openai_compatible"),
      .base_url = input.base_url,
      .auth_kind = input.auth_kind.value_or("api_key_and_base_url"),
      .secret_ref = stored_ref,
      .api_style = input.api_style,
      .default_model_id = default_model_of(input),
      .config_json = std::move(doc),
      .now_ms = now,
  };
  if (auto st = db::providers::insert_row(db, row); !st) {
    if (stored_ref) discard_key(db, secrets, ref);
    return fail(std::move(st.error()));
  }
  auto created = get_provider(db, secrets, id);
  if (!created) return fail(std::move(created.error()));
  if (!*created) return fail_text(std::string(missing_text));
  return std::move(**created);
}

bool endpoint_changed(const ProviderUpdateInput& input, const ProviderPublic& current) {
  if (input.base_url && text::trim(*input.base_url) != text::trim(current.base_url.value_or(""))) {
    return true;
  }
  return input.api_style && *input.api_style != current.api_style.value_or("");
}

// `Secrets` is the store or a snapshot of it; both answer `has`.
template <typename Secrets>
ProviderPublic public_record(const db::providers::ProviderRow& row, const Secrets& secrets) {
  // One parse serves every value read out of the document.
  const ParsedConfig doc(row.config_json ? std::string_view(*row.config_json) : "{}");
  ProviderPublic p;
  p.id = row.id;
  p.name = row.name;
  p.vendor_key = row.vendor_key;
  p.type = row.type;
  p.protocol = row.protocol;
  p.enabled = row.enabled;
  p.base_url = row.base_url;
  p.auth_kind = row.auth_kind;
  p.models = catalog::config_model_bindings(doc, row.default_model_id, row.id);
  p.default_model_id = p.models.empty() ? row.default_model_id : p.models.front().id;
  p.has_oauth = secrets.has(credentials::oauth_ref(row.id));
  p.has_secret = (row.secret_ref && secrets.has(*row.secret_ref)) || p.has_oauth;
  p.oauth_account_label = credentials::config_oauth_account_label(doc);
  p.headers = credentials::config_headers(doc);
  p.api_style = row.api_style;
  p.supports_reasoning = credentials::config_reasoning_override(doc);
  p.supported_thinking_levels = catalog::config_thinking_levels_override(doc);
  p.context_window = validation::config_limit_u32(doc, "contextWindow");
  p.max_output_tokens = validation::config_limit_u32(doc, "maxOutputTokens");
  p.temperature = validation::config_limit_f64(doc, "temperature");
  p.owner_plugin_id = row.owner_plugin_id;
  p.created_at = db::ms_to_ts(row.created_at);
  p.updated_at = db::ms_to_ts(row.updated_at);
  return p;
}

}  // namespace

ProviderPublic provider_from_row(const db::providers::ProviderRow& row,
                                 const secrets::SecretStore& secrets) {
  return public_record(row, secrets);
}

Result<std::optional<ProviderPublic>> get_provider(db::model::Database& db,
                                                   const secrets::SecretStore& secrets,
                                                   std::string_view id) {
  auto row = db::providers::get_row(db, id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ProviderPublic>();
  return std::optional<ProviderPublic>(provider_from_row(**row, secrets));
}

Result<std::vector<ProviderPublic>> list_providers(db::model::Database& db,
                                                   const secrets::SecretStore& secrets,
                                                   bool include_disabled) {
  auto rows = db::providers::list_rows(db, include_disabled);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ProviderPublic> providers;
  providers.reserve(rows->size());
  // One listing of the secrets folder answers every provider's two look-ups.
  const secrets::SecretPresence present = secrets.presence();
  for (const auto& row : *rows) providers.push_back(public_record(row, present));
  TRY(order::apply_saved_order(db, providers));
  return providers;
}

Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id) {
  return db::providers::exists(db, provider_id);
}

Result<std::optional<std::string>> provider_owner_plugin(db::model::Database& db,
                                                         std::string_view provider_id) {
  return db::providers::owner_plugin_id(db, provider_id);
}

Result<ProviderPublic> create_provider(db::model::Database& db, secrets::SecretStore& secrets,
                                       const ProviderCreateInput& input) {
  auto id = text::try_new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  return create_with(db, secrets, std::move(*id), input, "provider missing after create");
}

Result<ProviderPublic> create_provider_with_id(db::model::Database& db,
                                               secrets::SecretStore& secrets, std::string_view id,
                                               const ProviderCreateInput& input) {
  if (id.size() > kMaxImportedIdBytes || text::trim(id).empty())
    return fail("PROVIDER_INVALID", "provider id is invalid");
  auto taken = db::providers::exists_uncached(db, id);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return fail("PROVIDER_INVALID", "provider already exists");
  return create_with(db, secrets, std::string(id), input, "provider missing after import");
}

Result<std::optional<ProviderPublic>> update_provider(db::model::Database& db,
                                                      secrets::SecretStore& secrets,
                                                      const ProviderUpdateInput& input) {
  auto found = get_provider(db, secrets, input.id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<ProviderPublic>();
  const ProviderPublic& current = **found;
  if (current.owner_plugin_id) return fail(owned_by_plugin(input.id, *current.owner_plugin_id));
  if (input.models) {
    if (auto st = validation::validate_model_aliases(*input.models); !st)
      return fail(std::move(st.error()));
  }
  auto stored = db::providers::config_json(db, input.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<ProviderPublic>();
  if (input.models) {
    if (auto st = catalog::ensure_model_bindings_update_safe(**stored); !st)
      return fail(std::move(st.error()));
  }
  const bool moved = endpoint_changed(input, current);

  // The new document comes before the key, so an update refused for its document or headers
  // keeps the stored key.
  auto merged = credentials::merge_provider_config_overrides(**stored, overrides_of(input));
  if (!merged) return fail(std::move(merged.error()));
  std::optional<std::string> doc = std::move(*merged);
  if (input.oauth_account_label) {
    auto next = credentials::config_with_oauth_account_label(doc ? *doc : **stored,
                                                             *input.oauth_account_label);
    if (!next) return fail(std::move(next.error()));
    doc = std::move(*next);
  }
  if (input.headers) {
    auto next = credentials::config_with_headers(doc ? *doc : **stored, *input.headers);
    if (!next) return fail(std::move(next.error()));
    doc = std::move(*next);
  }

  const std::string ref = credentials::api_key_ref(input.id);
  std::optional<std::string> ref_param;
  if (secrets.has(ref)) ref_param = ref;
  if (input.secret_value && !input.secret_value->empty()) {
    auto backend = secrets.set(ref, *input.secret_value);
    if (!backend) return fail(std::move(backend.error()));
    if (auto st = credentials::upsert_secret_meta(db, ref, input.id, *backend); !st)
      return fail(std::move(st.error()));
    ref_param = ref;
  }

  db::providers::ProviderRowChange change{
      .name = input.name,
      .vendor_key = input.vendor_key,
      .type = input.type,
      .protocol = input.protocol,
      .base_url = input.base_url,
      .auth_kind = input.auth_kind,
      .default_model_id = default_model_of(input),
      .api_style = input.api_style,
      .enabled = input.enabled,
      .secret_ref = std::move(ref_param),
      .config_json = std::move(doc),
      .now_ms = db::now_ms(),
  };
  if (auto n = db::providers::update_row(db, input.id, change); !n)
    return fail(std::move(n.error()));

  if (input.models) {
    auto dropped = validation::dropped_binding_ids(current.models, *input.models);
    if (auto n = catalog::forget_cached_models(db, input.id, dropped); !n)
      return fail(std::move(n.error()));
  }
  if (moved) {
    std::vector<std::string> keep;
    for (const auto& b : input.models ? *input.models : current.models) keep.push_back(b.id);
    if (auto n = catalog::forget_missing_discovered_models(db, input.id, keep); !n)
      return fail(std::move(n.error()));
  }
  return get_provider(db, secrets, input.id);
}

Result<bool> delete_provider(db::model::Database& db, secrets::SecretStore& secrets,
                             std::string_view id) {
  auto owner = provider_owner_plugin(db, id);
  if (!owner) return fail(std::move(owner.error()));
  if (*owner) return fail(owned_by_plugin(id, **owner));
  return delete_provider_row(db, secrets, id);
}

Result<bool> delete_provider_row(db::model::Database& db, secrets::SecretStore& secrets,
                                 std::string_view id) {
  for (const std::string& ref : {credentials::api_key_ref(id), credentials::oauth_ref(id)}) {
    TRY(secrets.remove(ref));
    if (auto st = db::providers::delete_secret_meta(db, ref); !st)
      return fail(std::move(st.error()));
  }
  return db::providers::delete_row(db, id);
}

Result<std::optional<ProviderPublic>> set_provider_secret(db::model::Database& db,
                                                          secrets::SecretStore& secrets,
                                                          std::string_view id,
                                                          std::optional<std::string_view> key) {
  auto found = get_provider(db, secrets, id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<ProviderPublic>();
  const std::string value = key ? validation::fold_fullwidth(text::trim(*key)) : std::string();
  const std::string ref = credentials::api_key_ref(id);
  if (!value.empty()) {
    auto backend = secrets.set(ref, value);
    if (!backend) return fail(std::move(backend.error()));
    if (auto st = credentials::upsert_secret_meta(db, ref, id, *backend); !st)
      return fail(std::move(st.error()));
    if (auto st = db::providers::set_secret_ref(db, id, ref, db::now_ms()); !st)
      return fail(std::move(st.error()));
  } else {
    // A key that stays on disk would come back with the next update, which looks for it by
    // its reference; so a failed removal stops here, before the row forgets the key.
    TRY(secrets.remove(ref));
    if (auto st = db::providers::delete_secret_meta(db, ref); !st)
      return fail(std::move(st.error()));
    if (auto st = db::providers::set_secret_ref(db, id, std::nullopt, db::now_ms()); !st)
      return fail(std::move(st.error()));
  }
  return get_provider(db, secrets, id);
}

}  // namespace providers::repository
