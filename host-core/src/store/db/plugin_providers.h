// The provider rows that installed plug-ins own: the exact statements the plug-in side needs
// on top of the provider table family (db/providers.h).
//
// Each function runs its statement on its own (each commits by itself); nothing here opens a
// transaction, so a caller that writes several rows keeps whatever it wrote before a failure.
// Failures carry SQLite's own text.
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

namespace db::plugin_providers {

// The columns a re-declaration builds on, each none when NULL.
struct OwnedRowState {
  std::optional<std::string> config_json;
  std::optional<std::string> secret_ref;
  std::optional<std::string> base_url;
  std::optional<std::string> api_style;
};

// The state of the row with this id; none when no row has it.
Result<std::optional<OwnedRowState>> owned_row_state(model::Database& db, std::string_view id);

// Everything a declared provider writes. `type` is fixed to 'openai_compatible' on creation
// and never changed; `created_at` is set only on creation.
struct PluginRow {
  std::string id;
  std::string name;
  std::string vendor_key;
  std::string protocol;
  bool enabled = true;
  std::optional<std::string> base_url;
  std::string auth_kind;
  std::string api_style;
  std::optional<std::string> default_model_id;
  std::string config_json;
  std::string owner_plugin_id;
  std::optional<std::string> secret_ref;
  int64_t now_ms = 0;
};

// Inserts the row, or updates every column but `type` and `created_at` of an existing row with
// the same id, only when that row has the same owner (another owner's row is left as it is).
Status upsert_plugin_row(model::Database& db, const PluginRow& row);

// The ids of the rows the plug-in owns.
Result<std::vector<std::string>> owned_ids(model::Database& db, std::string_view plugin_id);

// Every distinct non-NULL owner among the rows.
Result<std::vector<std::string>> owners(model::Database& db);

// Sets `enabled` and `updated_at` of every row the plug-in owns; the number of rows changed.
Result<int64_t> set_enabled(model::Database& db, std::string_view plugin_id, bool enabled,
                            int64_t now_ms);

}  // namespace db::plugin_providers
