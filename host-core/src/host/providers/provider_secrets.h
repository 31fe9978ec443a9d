// A provider's secrets: the references under which the secret store keeps its API key and its
// OAuth credential, the lookup of the stored key, and the key's metadata row.
//
// The key itself never enters the database; the provider row keeps only the reference, and
// `secrets_meta` records who owns it and which backend holds it.
//
// Thread safety: none of its own; callers hold the application state's lock, which guards both
// the database and the secret store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "secrets/store.h"

namespace providers::credentials {

// "secret:provider:<id>:api_key" and "secret:provider:<id>:oauth".
std::string api_key_ref(std::string_view provider_id);
std::string oauth_ref(std::string_view provider_id);

// The provider's stored API key with full-width forms folded to ASCII (the stored secret is
// not rewritten). None when no row has the id, its `secret_ref` is NULL, or the store holds no
// secret under it. Fails with a database or secret-store error.
Result<std::optional<std::string>> get_secret_for_provider(db::model::Database& db,
                                                           const secrets::SecretStore& secrets,
                                                           std::string_view provider_id);

// Records the key stored under `secret_ref` for the provider, with the backend the store
// reported and the current time; a second call changes only the backend and the time.
Status upsert_secret_meta(db::model::Database& db, std::string_view secret_ref,
                          std::string_view provider_id, std::string_view backend);

}  // namespace providers::credentials
