// Model providers declared by installed plug-ins (manifest member `contributes.providers`):
// reading the declarations, and keeping one provider row per declaration in step with the
// manifest and the plug-in's enabled state.
//
// A plug-in's row has the id "plugin:<plug-in id>:<declared id>" and carries the plug-in in
// `owner_plugin_id`; the ordinary provider methods refuse to change such rows. A row that
// belongs to the user or to another plug-in is never overwritten: the write refuses with a
// PLUGIN_INVALID text before touching anything of that provider.
//
// No transaction spans an operation: rows and secrets written before a failure stay written.
//
// Thread safety: none of its own; callers hold the application state's lock (or own the
// database, the secret store and the plug-in manager outright, as start-up does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "plugins/provider_kinds.h"
#include "plugins/registry.h"
#include "providers/records.h"
#include "secrets/store.h"

namespace plugins::providers {

// Only this many declarations of a manifest, and models of a declaration, are read.
inline constexpr size_t kMaxDeclaredProviders = 8;
inline constexpr size_t kMaxDeclaredModels = 64;

// One provider as a manifest declares it, with defaults applied.
struct DeclaredPluginProvider {
  std::string id;          // trimmed, never empty
  std::string name;        // trimmed; the id as written when blank or absent
  std::string vendor_key;  // trimmed; "custom" when blank or absent
  std::string api_style;   // a known API style; "chat_completions" otherwise
  std::string auth_kind;   // a known auth kind; "api_key" otherwise
  std::vector<::providers::model::ModelBinding> models{};  // at most kMaxDeclaredModels
  std::optional<std::string> base_url{};                   // trimmed; none when blank

  bool operator==(const DeclaredPluginProvider&) const = default;
};

// The declarations of a `contributes` value: the first kMaxDeclaredProviders elements of its
// `providers` array, skipping elements that are not objects or have no non-blank text `id`.
// No array (or no `contributes` object) gives the empty list.
std::vector<DeclaredPluginProvider> declared_providers(const json::Value* contributes);

// The text elements of a `thinkingLevels` value, normalised; not an array gives none.
std::vector<std::string> declared_thinking_levels(const json::Value* levels);

// The declarations of the installed plug-in's manifest; none when the plug-in has no manifest.
// The manager's error is passed on.
Result<std::optional<std::vector<DeclaredPluginProvider>>> declared_providers_for(
    const registry::PluginManager& plugins, std::string_view plugin_id);

// "plugin:<plug-in id>:<declared id>".
std::string plugin_provider_row_id(std::string_view plugin_id, std::string_view declared_id);

// The provider protocol an API style speaks.
std::string_view protocol_for_api_style(std::string_view api_style);

// Writes one row per declaration in order (secrets follow the auth kind: a key no longer used
// is removed from the store with its metadata row), then deletes the plug-in's rows no
// declaration names. Fails at the first error; a row owned by the user or another plug-in fails
// with a PLUGIN_INVALID text and is left untouched. Returns the number of declarations written.
Result<size_t> sync_plugin_providers(db::model::Database& db, secrets::SecretStore& secrets,
                                     std::string_view plugin_id,
                                     const std::vector<DeclaredPluginProvider>& declared,
                                     bool enabled);

// declared_providers_for, then sync_plugin_providers; 0 with nothing changed when the plug-in
// has no manifest.
Result<size_t> reconcile_plugin(db::model::Database& db, secrets::SecretStore& secrets,
                                const registry::PluginManager& plugins, std::string_view plugin_id,
                                bool enabled);

// Start-up: syncs every registered plug-in (an unreadable manifest or a failed sync is logged
// as a warning and the plug-in's rows are left as they are), then removes the rows of owners
// that are no longer registered (a failure there ends the call). Returns the rows written and
// removed.
Result<size_t> reconcile_all(db::model::Database& db, secrets::SecretStore& secrets,
                             const registry::PluginManager& plugins);

// The ids of the rows the plug-in owns.
Result<std::vector<std::string>> owned_provider_ids(db::model::Database& db,
                                                    std::string_view plugin_id);

// Every owner plug-in id found among the provider rows.
Result<std::vector<std::string>> orphaned_owner_plugin_ids(db::model::Database& db);

// Deletes every row the plug-in owns with its secrets; the number removed, or the first error.
Result<size_t> remove_plugin_providers(db::model::Database& db, secrets::SecretStore& secrets,
                                       std::string_view plugin_id);

// Sets `enabled` of every row the plug-in owns; the number of rows changed.
Result<int64_t> set_plugin_providers_enabled(db::model::Database& db, std::string_view plugin_id,
                                             bool enabled);

}  // namespace plugins::providers
