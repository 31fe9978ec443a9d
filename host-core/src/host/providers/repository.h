// Provider rows with their secrets: the one place that turns rows of `providers` into
// ProviderPublic records, and the one user-side path that creates, changes and deletes them.
//
// Callers: the provider methods, onboarding, the display order, configuration sync (list with
// disabled providers, get, create with a fixed id, update, delete), the plug-in registry
// (owner lookup and the unconditional row delete) and the settings code (existence).
//
// A provider's API key lives only in the secret store under "secret:provider:<id>:api_key";
// the row keeps the reference, `secrets_meta` one metadata row per stored key. The OAuth
// credential ("...:oauth") is only tested for and deleted here.
//
// Every operation runs its statements without an enclosing transaction. Where a step fails
// after another has written, the operation undoes what would otherwise be left without an
// owner (see create) or orders its steps so that a refusal writes nothing (see update and
// set_provider_secret).
//
// Errors are texts; those with a code word keep it first: "PROVIDER_OWNED_BY_PLUGIN: ...",
// "PROVIDER_INVALID: ...", "MODEL_ALIAS_TOO_LONG: ...", "MODEL_BINDINGS_DEGRADED: ...",
// "HEADERS_INVALID: ...". Database and secret-store failures carry their own texts.
//
// Thread safety: none of its own. Every call needs the database and the secret store to itself:
// callers hold the application state's lock (or own both, as during start-up and in tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "db/providers.h"
#include "error.h"
#include "providers/records.h"
#include "secrets/store.h"

namespace providers::repository {

using model::ProviderCreateInput;
using model::ProviderPublic;
using model::ProviderUpdateInput;

// The public record of one stored row: bindings decoded from the document (falling back to the
// legacy binding of the stored default model); `defaultModelId` the first binding's id when
// there are bindings, else the stored column; `hasOauth` when the store holds the OAuth
// reference; `hasSecret` when `secret_ref` is set and stored, or `hasOauth`. The document is
// parsed once; an unreadable document gives no configuration-derived values.
ProviderPublic provider_from_row(const db::providers::ProviderRow& row,
                                 const secrets::SecretStore& secrets);

// The provider with this id (compared exactly), or none.
Result<std::optional<ProviderPublic>> get_provider(db::model::Database& db,
                                                   const secrets::SecretStore& secrets,
                                                   std::string_view id);

// Every provider (or only the enabled ones) in display order: the saved order first, the rest
// oldest first.
Result<std::vector<ProviderPublic>> list_providers(db::model::Database& db,
                                                   const secrets::SecretStore& secrets,
                                                   bool include_disabled);

// True when a provider row has this id.
Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id);

// The plug-in that owns the row; none when no plug-in does or no row has the id.
Result<std::optional<std::string>> provider_owner_plugin(db::model::Database& db,
                                                         std::string_view provider_id);

// A new enabled, user-owned provider under a fresh UUID v4, with the defaults "custom",
// "openai_compatible", "openai_compatible" and "api_key_and_base_url" for absent values and the
// first binding's id as default model when none is given. Aliases are checked and the
// configuration document built before anything is written; a non-empty `secretValue` is stored
// as given (not trimmed) with its metadata row. When the insert then fails, the key and its
// metadata row are removed again and the insert's error is returned.
Result<ProviderPublic> create_provider(db::model::Database& db, secrets::SecretStore& secrets,
                                       const ProviderCreateInput& input);

// The same under an id chosen by the caller (configuration sync), stored unchanged. Refused with
// "PROVIDER_INVALID: provider id is invalid" when it is over 128 bytes or blank, and with
// "PROVIDER_INVALID: provider already exists" when a row has it.
Result<ProviderPublic> create_provider_with_id(db::model::Database& db,
                                               secrets::SecretStore& secrets, std::string_view id,
                                               const ProviderCreateInput& input);

// Changes a stored provider: given values replace columns and document members, absent ones
// keep them; `updated_at` always moves; a document is written only when a configuration value
// is given. Refused for a plug-in-owned row, for a too-long alias, and (when bindings are
// given) for stored bindings that cannot all be read. Every check and the new document come
// before the key is stored, so a refusal changes nothing. Afterwards the cached models of
// dropped bindings are forgotten, and when the endpoint changed (trimmed base URL, or exact API
// style) so are discovered models the bindings no longer name. None when no row has the id.
Result<std::optional<ProviderPublic>> update_provider(db::model::Database& db,
                                                      secrets::SecretStore& secrets,
                                                      const ProviderUpdateInput& input);

// Refuses a plug-in-owned row; otherwise delete_provider_row. True when a row was removed.
Result<bool> delete_provider(db::model::Database& db, secrets::SecretStore& secrets,
                             std::string_view id);

// Without an ownership test: removes the API key and the OAuth credential with their metadata
// rows (a missing secret is no error; another failure stops at once), then the row, whose
// cached models go with it. True when a row was removed.
Result<bool> delete_provider_row(db::model::Database& db, secrets::SecretStore& secrets,
                                 std::string_view id);

// Sets the API key to the given text trimmed of white space and with full-width forms folded,
// or clears it when none is given or nothing remains. Clearing deletes the secret first and
// stops with its failure (a missing secret is none) before the metadata row or `secret_ref`
// change. `updated_at` moves. None when no row has the id.
Result<std::optional<ProviderPublic>> set_provider_secret(db::model::Database& db,
                                                          secrets::SecretStore& secrets,
                                                          std::string_view id,
                                                          std::optional<std::string_view> key);

}  // namespace providers::repository
