// The provider table family: rows of `providers`, the cached model list in `models`, and the
// `secrets_meta` rows of provider API keys.
//
// Plain row access only: no secret store, no JSON, no defaults. The provider subsystem
// (host/providers/) builds its records and rules on top. Each function runs its statements on
// their own (each commits by itself), except the two model-cache writers, which run one
// transaction per call and roll it back on any failure. Whole-row reads, the insert, the
// updates, the deletes and the model statements go through the connection's statement cache;
// the single-value reads marked "uncached" are prepared on each call.
//
// Failures carry SQLite's own text, or a column text of db/statement.h for a value of the
// wrong type.
//
// Thread safety: none of its own; callers hold the application state's lock (or own the
// database outright, as during start-up and in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace db::providers {

// One provider row as stored, the columns in the order whole-row reads select them.
struct ProviderRow {
  std::string id;
  std::string name;
  std::string vendor_key;
  std::string type;
  std::string protocol;
  bool enabled = true;  // any non-zero integer
  std::optional<std::string> base_url;
  std::string auth_kind;
  std::optional<std::string> secret_ref;
  std::optional<std::string> default_model_id;
  std::optional<std::string> api_style;
  // The configuration document; none when the column cannot be read as text (readers then
  // treat the document as unreadable rather than failing the row).
  std::optional<std::string> config_json;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> owner_plugin_id;

  bool operator==(const ProviderRow&) const = default;
};

// The row with this id (compared exactly), or none.
Result<std::optional<ProviderRow>> get_row(model::Database& db, std::string_view id);

// Every row (or only those whose `enabled` is 1) oldest `created_at` first.
Result<std::vector<ProviderRow>> list_rows(model::Database& db, bool include_disabled);

// True when a row has this id.
Result<bool> exists(model::Database& db, std::string_view id);
// The same test, prepared on each call.
Result<bool> exists_uncached(model::Database& db, std::string_view id);

// The row's `owner_plugin_id`; none when it is NULL or no row has the id. Uncached.
Result<std::optional<std::string>> owner_plugin_id(model::Database& db, std::string_view id);

// The row's `config_json` as text; none when no row has the id. Uncached.
Result<std::optional<std::string>> config_json(model::Database& db, std::string_view id);

// The row's `secret_ref`; none when it is NULL or no row has the id.
Result<std::optional<std::string>> secret_ref(model::Database& db, std::string_view id);

// A new row: `enabled` 1, `created_at` = `updated_at` = `now_ms`, `owner_plugin_id` NULL.
struct NewProviderRow {
  std::string id;
  std::string name;
  std::string vendor_key;
  std::string type;
  std::string protocol;
  std::optional<std::string> base_url;
  std::string auth_kind;
  std::optional<std::string> secret_ref;
  std::optional<std::string> api_style;
  std::optional<std::string> default_model_id;
  std::string config_json;
  int64_t now_ms = 0;
};
Status insert_row(model::Database& db, const NewProviderRow& row);

// A change to a row: every column given replaces the stored one, every absent one keeps it
// (no column can be set to NULL this way); `updated_at` always becomes `now_ms`.
struct ProviderRowChange {
  std::optional<std::string> name;
  std::optional<std::string> vendor_key;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_kind;
  std::optional<std::string> default_model_id;
  std::optional<std::string> api_style;
  std::optional<bool> enabled;
  std::optional<std::string> secret_ref;
  std::optional<std::string> config_json;
  int64_t now_ms = 0;
};
// The number of rows changed (0 when no row has the id).
Result<int64_t> update_row(model::Database& db, std::string_view id,
                           const ProviderRowChange& change);

// Sets `secret_ref` to the reference, or to NULL without one, and `updated_at` to `now_ms`.
Status set_secret_ref(model::Database& db, std::string_view id, std::optional<std::string_view> ref,
                      int64_t now_ms);

// Deletes the row (its cached models go with it through the foreign key); true when a row was
// removed.
Result<bool> delete_row(model::Database& db, std::string_view id);

// ---- secrets_meta ----

// Records a provider API key: owner kind "provider", owner id, kind "api_key", backend and
// `updated_at`. An existing row of the reference changes only `backend` and `updated_at`.
Status upsert_secret_meta(model::Database& db, std::string_view secret_ref,
                          std::string_view provider_id, std::string_view backend, int64_t now_ms);
// Removes the metadata row of the reference; a missing row is no error.
Status delete_secret_meta(model::Database& db, std::string_view secret_ref);

// ---- models (the cached model list) ----

// One cached model row as stored.
struct ModelRow {
  std::string provider_id;
  std::string model_id;
  std::string display_name;
  std::string source;
  std::string capabilities_json;          // "" when the column is not text
  std::optional<int64_t> context_window;  // none when NULL or not an integer

  bool operator==(const ModelRow&) const = default;
};

// The rows of one provider (id compared exactly) ordered by display name (ASCII letters
// without case) then model id; without a provider id, all rows ordered by provider id first.
Result<std::vector<ModelRow>> list_models(model::Database& db,
                                          std::optional<std::string_view> provider_id);

// One model as discovery reports it, ready to be stored.
struct DiscoveredModelRow {
  std::string model_id;
  std::string display_name;
  std::string capabilities_json;
  std::optional<int64_t> context_window;
};
// In one transaction: inserts each model with source "discovered", or updates the display name,
// capabilities, context window and `updated_at` of an existing row whose source is not "user".
// Returns the rows inserted or updated. Any failure rolls back everything and fails.
Result<int64_t> upsert_discovered_models(model::Database& db, std::string_view provider_id,
                                         const std::vector<DiscoveredModelRow>& models,
                                         int64_t now_ms);

// The ids of the provider's rows whose source is "discovered", in the order the table gives.
Result<std::vector<std::string>> discovered_model_ids(model::Database& db,
                                                      std::string_view provider_id);

// In one transaction: deletes, for each id, the provider's rows whose id equals it apart from
// the case of ASCII letters (SQLite's lower), whatever their source. Returns the rows deleted.
// An empty list touches nothing. Any failure rolls back and fails.
Result<int64_t> delete_models(model::Database& db, std::string_view provider_id,
                              const std::vector<std::string>& model_ids);

}  // namespace db::providers
