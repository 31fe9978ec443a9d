// The cached model list: what the desktop discovered for each provider, kept in the `models`
// table, listed, and forgotten when discovery or the provider's bindings no longer name it.
//
// Ownership of rows: discovery writes rows with source "discovered" and never touches a row
// whose source is "user" (it is neither updated nor forgotten as undiscovered). Forgetting by id
// (forget_cached_models) ignores the source.
//
// Writes run in one transaction per call. cache_discovered_models commits its rows before it
// forgets undiscovered ones, so a failure of the second step leaves the new rows cached.
//
// Thread safety: none of its own; callers hold the application state's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "providers/records.h"

namespace providers::catalog {

// The cached models of one provider (id used unchanged), or of all providers ordered by
// provider id first; then by display name ignoring the case of ASCII letters, then model id.
// `capabilities` is empty when the stored text is not a JSON array of strings; `contextWindow`
// is absent when the stored value is NULL or outside 0..4294967295.
Result<std::vector<model::ModelCatalogItem>> list_models(
    db::model::Database& db, std::optional<std::string_view> provider_id);

// Stores what discovery reported: each model id trimmed (blank ones skipped), a blank display
// name replaced by the trimmed id, capabilities stored as received. Returns the rows inserted
// or updated ("user" rows count 0; a model given twice counts twice). Then forgets the
// provider's discovered rows that neither this list nor a configured binding names (compared
// trimmed and fully lower-cased). Fails with the database's error; a provider id without a row
// fails through the foreign key once a model is written.
Result<int64_t> cache_discovered_models(db::model::Database& db, std::string_view provider_id,
                                        const std::vector<model::DiscoveredModelInput>& models);

// Deletes the provider's rows named by the ids (trimmed, blank ones skipped; compared without
// the case of ASCII letters), whatever their source. An empty list touches nothing.
Result<int64_t> forget_cached_models(db::model::Database& db, std::string_view provider_id,
                                     const std::vector<std::string>& model_ids);

// Deletes the provider's discovered rows whose id (trimmed, fully lower-cased) is not among the
// ids to keep (folded the same way).
Result<int64_t> forget_missing_discovered_models(db::model::Database& db,
                                                 std::string_view provider_id,
                                                 const std::vector<std::string>& keep);

// The ids of the provider's configured bindings, as its document shows them (normalised, or
// the legacy binding of the document's `modelId`); empty when no row has the id.
Result<std::vector<std::string>> configured_model_ids(db::model::Database& db,
                                                      std::string_view provider_id);

}  // namespace providers::catalog
