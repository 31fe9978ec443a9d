#include "plugins/providers.h"

#include <algorithm>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "db/plugin_providers.h"
#include "providers/catalog.h"
#include "providers/model_bindings.h"
#include "providers/provider_secrets.h"
#include "providers/repository.h"
#include "providers/validation.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugins::providers {

namespace {

namespace catalog = ::providers::catalog;
namespace credentials = ::providers::credentials;
namespace repository = ::providers::repository;
using ::providers::model::ModelBinding;

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The member's text trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_text(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A token or context limit: a non-negative integer that fits 32 bits, anything else 0.
uint32_t declared_limit(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    return n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
  }
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    return n >= 0 && n <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(n) : 0;
  }
  return 0;
}

std::optional<ModelBinding> declared_model(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = trimmed_text(element, "id");
  if (!id) return std::nullopt;
  ModelBinding b;
  b.id = std::move(*id);
  b.alias = trimmed_text(element, "name");
  b.context_window = declared_limit(element, "contextWindow");
  b.max_tokens = declared_limit(element, "maxTokens");
  b.thinking_levels = declared_thinking_levels(member(element, "thinkingLevels"));
  if (auto level = trimmed_text(element, "defaultThinkingLevel");
      level && std::ranges::find(b.thinking_levels, *level) != b.thinking_levels.end()) {
    b.default_thinking_level = std::move(*level);
  }
  if (const json::Value* p = member(element, "thinkingProtocol"); p && p->is_string()) {
    b.thinking_protocol = p->get<std::string>();
  }
  if (const json::Value* s = member(element, "supportsImages"); s && s->is_boolean()) {
    b.supports_images = s->get<bool>();
  }
  return b;
}

std::optional<DeclaredPluginProvider> declared_provider(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = trimmed_text(element, "id");
  if (!id) return std::nullopt;
  DeclaredPluginProvider p;
  // A blank name falls back to the id exactly as the author wrote it.
  p.name = trimmed_text(element, "name").value_or(element["id"].get<std::string>());
  p.id = std::move(*id);
  p.vendor_key = trimmed_text(element, "vendorKey").value_or("custom");
  auto style = trimmed_text(element, "apiStyle");
  p.api_style = style && is_known_api_style(*style) ? *style : "chat_completions";
  auto auth = trimmed_text(element, "authKind");
  p.auth_kind = auth && is_known_auth_kind(*auth) ? *auth : "api_key";
  if (const json::Value* models = member(element, "models"); models && models->is_array()) {
    const size_t n = std::min(models->size(), kMaxDeclaredModels);
    for (size_t i = 0; i < n; ++i) {
      if (auto b = declared_model((*models)[i])) p.models.push_back(std::move(*b));
    }
  }
  p.base_url = trimmed_text(element, "baseUrl");
  return p;
}

// Removes a stored secret together with its metadata row.
Status remove_secret(db::model::Database& db, secrets::SecretStore& secrets,
                     const std::string& ref) {
  if (auto st = secrets.remove(ref); !st) return st;
  return db::providers::delete_secret_meta(db, ref);
}

std::string trimmed_or_empty(const std::optional<std::string>& s) {
  return s ? std::string(text::trim(*s)) : std::string();
}

std::vector<std::string> binding_ids(const std::vector<ModelBinding>& bindings) {
  std::vector<std::string> ids;
  ids.reserve(bindings.size());
  for (const auto& b : bindings) ids.push_back(b.id);
  return ids;
}

// Writes the row of one declaration; see sync_plugin_providers.
Status sync_one(db::model::Database& db, secrets::SecretStore& secrets,
                std::string_view plugin_id, const DeclaredPluginProvider& p, bool enabled) {
  const std::string row_id = plugin_provider_row_id(plugin_id, p.id);

  // Ownership first: nothing of a provider that is not ours may change.
  auto owner = repository::provider_owner_plugin(db, row_id);
  if (!owner) return fail(std::move(owner.error()));
  std::optional<db::plugin_providers::OwnedRowState> existing;
  if (*owner && **owner != plugin_id) {
    return fail("PLUGIN_INVALID", "provider " + row_id + " is owned by plugin " + **owner +
                                          ", not " + std::string(plugin_id));
  }
  if (!*owner) {
    auto taken = db::providers::exists_uncached(db, row_id);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) {
      return fail("PLUGIN_INVALID", "provider " + row_id + " already exists and is not owned by " +
                                            std::string(plugin_id));
    }
  } else {
    auto state = db::plugin_providers::owned_row_state(db, row_id);
    if (!state) return fail(std::move(state.error()));
    existing = std::move(*state);  // none when the row vanished meanwhile: a new provider
  }

  const bool endpoint_changed =
      existing && (trimmed_or_empty(existing->base_url) != trimmed_or_empty(p.base_url) ||
                   existing->api_style.value_or("") != p.api_style);

  const std::string base =
      existing && existing->config_json ? *existing->config_json : std::string("{}");
  const std::vector<std::string> declared_ids = binding_ids(p.models);
  std::vector<std::string> dropped;
  for (const auto& b : catalog::config_model_bindings(base, std::nullopt, row_id)) {
    if (std::ranges::find(declared_ids, b.id) == declared_ids.end()) dropped.push_back(b.id);
  }
  if (!dropped.empty()) {
    if (auto n = catalog::forget_cached_models(db, row_id, dropped); !n)
      return fail(std::move(n.error()));
  }
  auto config = catalog::config_with_model_bindings(base, p.models);
  if (!config) return fail(std::move(config.error()));

  const std::string api_key_ref = credentials::api_key_ref(row_id);
  const std::string oauth_ref = credentials::oauth_ref(row_id);
  const std::optional<std::string> previous_ref = existing ? existing->secret_ref : std::nullopt;
  std::optional<std::string> secret_ref;
  if (p.auth_kind == "api_key") {
    if (auto st = remove_secret(db, secrets, oauth_ref); !st) return st;
    secret_ref = previous_ref;
  } else {
    if (previous_ref) {
      if (auto st = remove_secret(db, secrets, api_key_ref); !st) return st;
    }
    if (p.auth_kind == "none") {
      if (auto st = remove_secret(db, secrets, oauth_ref); !st) return st;
    }
  }

  db::plugin_providers::PluginRow row{
      .id = row_id,
      .name = p.name,
      .vendor_key = p.vendor_key,
      .protocol = std::string(protocol_for_api_style(p.api_style)),
      .enabled = enabled,
      .base_url = p.base_url,
      .auth_kind = p.auth_kind,
      .api_style = p.api_style,
      .default_model_id =
          p.models.empty() ? std::nullopt : std::optional<std::string>(p.models.front().id),
      .config_json = std::move(*config),
      .owner_plugin_id = std::string(plugin_id),
      .secret_ref = std::move(secret_ref),
      .now_ms = db::now_ms(),
  };
  if (auto st = db::plugin_providers::upsert_plugin_row(db, row); !st) return st;

  if (endpoint_changed) {
    if (auto n = catalog::forget_missing_discovered_models(db, row_id, declared_ids); !n)
      return fail(std::move(n.error()));
  }
  return {};
}

}  // namespace

std::vector<std::string> declared_thinking_levels(const json::Value* levels) {
  if (!levels || !levels->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& v : *levels) {
    if (v.is_string()) texts.push_back(v.get<std::string>());
  }
  return ::providers::validation::normalize_thinking_levels(texts);
}

std::vector<DeclaredPluginProvider> declared_providers(const json::Value* contributes) {
  if (!contributes) return {};
  const json::Value* list = member(*contributes, "providers");
  if (!list || !list->is_array()) return {};
  std::vector<DeclaredPluginProvider> out;
  const size_t n = std::min(list->size(), kMaxDeclaredProviders);
  for (size_t i = 0; i < n; ++i) {
    if (auto p = declared_provider((*list)[i])) out.push_back(std::move(*p));
  }
  return out;
}

Result<std::optional<std::vector<DeclaredPluginProvider>>> declared_providers_for(
    const registry::PluginManager& plugins, std::string_view plugin_id) {
  auto manifest = plugins.manifest_for(plugin_id);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!*manifest) return std::optional<std::vector<DeclaredPluginProvider>>();
  const auto& contributes = (*manifest)->contributes;
  return std::optional<std::vector<DeclaredPluginProvider>>(
      declared_providers(contributes ? &*contributes : nullptr));
}

std::string plugin_provider_row_id(std::string_view plugin_id, std::string_view declared_id) {
  std::string id = "plugin:";
  id += plugin_id;
  id += ':';
  id += declared_id;
  return id;
}

std::string_view protocol_for_api_style(std::string_view api_style) {
  if (api_style == "responses" || api_style == "openai_codex_responses") return "openai";
  if (api_style == "tarn_messages") return "custom_http";
  if (api_style == "anthropic_messages") return "anthropic";
  if (api_style == "google_generative_ai") return "google";
  return "openai_compatible";
}

Result<size_t> sync_plugin_providers(db::model::Database& db, secrets::SecretStore& secrets,
                                     std::string_view plugin_id,
                                     const std::vector<DeclaredPluginProvider>& declared,
                                     bool enabled) {
  std::set<std::string> kept;
  size_t written = 0;
  for (const auto& p : declared) {
    if (auto st = sync_one(db, secrets, plugin_id, p, enabled); !st)
      return fail(std::move(st.error()));
    kept.insert(plugin_provider_row_id(plugin_id, p.id));
    ++written;
  }
  auto owned = owned_provider_ids(db, plugin_id);
  if (!owned) return fail(std::move(owned.error()));
  for (const auto& id : *owned) {
    if (kept.contains(id)) continue;
    if (auto gone = repository::delete_provider_row(db, secrets, id); !gone)
      return fail(std::move(gone.error()));
  }
  return written;
}

Result<size_t> reconcile_plugin(db::model::Database& db, secrets::SecretStore& secrets,
                                const registry::PluginManager& plugins, std::string_view plugin_id,
                                bool enabled) {
  auto declared = declared_providers_for(plugins, plugin_id);
  if (!declared) return fail(std::move(declared.error()));
  if (!*declared) return size_t{0};
  return sync_plugin_providers(db, secrets, plugin_id, **declared, enabled);
}

Result<size_t> reconcile_all(db::model::Database& db, secrets::SecretStore& secrets,
                             const registry::PluginManager& plugins) {
  size_t total = 0;
  std::set<std::string> registered;
  for (const auto& plugin : plugins.list()) {
    registered.insert(plugin.id);
    auto declared = declared_providers_for(plugins, plugin.id);
    if (!declared) {
      spdlog::warn("plugin manifest unreadable; providers left as they are plugin={} error={}",
                   plugin.id, declared.error().message);
      continue;
    }
    if (!*declared) continue;
    auto written = sync_plugin_providers(db, secrets, plugin.id, **declared, plugin.enabled);
    if (!written) {
      spdlog::warn("plugin provider sync failed plugin={} error={}", plugin.id,
                   written.error().message);
      continue;
    }
    total += *written;
  }
  auto owners = orphaned_owner_plugin_ids(db);
  if (!owners) return fail(std::move(owners.error()));
  for (const auto& owner : *owners) {
    if (registered.contains(owner)) continue;
    spdlog::warn("removing provider rows of an unregistered plugin plugin={}", owner);
    auto removed = remove_plugin_providers(db, secrets, owner);
    if (!removed) return fail(std::move(removed.error()));
    total += *removed;
  }
  return total;
}

Result<std::vector<std::string>> owned_provider_ids(db::model::Database& db,
                                                    std::string_view plugin_id) {
  return db::plugin_providers::owned_ids(db, plugin_id);
}

Result<std::vector<std::string>> orphaned_owner_plugin_ids(db::model::Database& db) {
  return db::plugin_providers::owners(db);
}

Result<size_t> remove_plugin_providers(db::model::Database& db, secrets::SecretStore& secrets,
                                       std::string_view plugin_id) {
  auto owned = owned_provider_ids(db, plugin_id);
  if (!owned) return fail(std::move(owned.error()));
  size_t removed = 0;
  for (const auto& id : *owned) {
    auto gone = repository::delete_provider_row(db, secrets, id);
    if (!gone) return fail(std::move(gone.error()));
    if (*gone) ++removed;
  }
  return removed;
}

Result<int64_t> set_plugin_providers_enabled(db::model::Database& db, std::string_view plugin_id,
                                             bool enabled) {
  return db::plugin_providers::set_enabled(db, plugin_id, enabled, db::now_ms());
}

}  // namespace plugins::providers
