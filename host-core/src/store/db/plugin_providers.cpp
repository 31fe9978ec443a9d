#include "db/plugin_providers.h"

#include "db/statement.h"

namespace db::plugin_providers {

namespace {

Result<std::vector<std::string>> text_column(Result<Statement> st,
                                             std::optional<std::string_view> arg) {
  if (!st) return fail(std::move(st.error()));
  if (arg) {
    TRY(st->bind(1, *arg));
  }
  return st->texts();
}

}  // namespace

Result<std::optional<OwnedRowState>> owned_row_state(model::Database& db, std::string_view id) {
  auto st = db.conn.prepare_cached(
      "SELECT config_json, secret_ref, base_url, api_style FROM providers WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  auto found = st->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<OwnedRowState>();
  RowReader r(*st);
  OwnedRowState state{.config_json = r.opt_text(0),
                      .secret_ref = r.opt_text(1),
                      .base_url = r.opt_text(2),
                      .api_style = r.opt_text(3)};
  TRY(r.status());
  return std::optional<OwnedRowState>(std::move(state));
}

Status upsert_plugin_row(model::Database& db, const PluginRow& row) {
  auto n = db.conn.execute_cached(
      "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, "
      "auth_kind, api_style, default_model_id, config_json, owner_plugin_id, secret_ref, "
      "created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'openai_compatible', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, vendor_key = excluded.vendor_key, "
      "protocol = excluded.protocol, enabled = excluded.enabled, base_url = excluded.base_url, "
      "auth_kind = excluded.auth_kind, api_style = excluded.api_style, "
      "default_model_id = excluded.default_model_id, config_json = excluded.config_json, "
      "owner_plugin_id = excluded.owner_plugin_id, secret_ref = excluded.secret_ref, "
      "updated_at = excluded.updated_at "
      "WHERE providers.owner_plugin_id = excluded.owner_plugin_id",
      row.id, row.name, row.vendor_key, row.protocol, row.enabled, row.base_url, row.auth_kind,
      row.api_style, row.default_model_id, row.config_json, row.owner_plugin_id, row.secret_ref,
      row.now_ms);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<std::string>> owned_ids(model::Database& db, std::string_view plugin_id) {
  return text_column(db.conn.prepare_cached("SELECT id FROM providers WHERE owner_plugin_id = ?1"),
                     plugin_id);
}

Result<std::vector<std::string>> owners(model::Database& db) {
  return text_column(db.conn.prepare_cached("SELECT DISTINCT owner_plugin_id FROM providers "
                                            "WHERE owner_plugin_id IS NOT NULL"),
                     std::nullopt);
}

Result<int64_t> set_enabled(model::Database& db, std::string_view plugin_id, bool enabled,
                            int64_t now_ms) {
  return db.conn.execute_cached(
      "UPDATE providers SET enabled = ?2, updated_at = ?3 WHERE owner_plugin_id = ?1", plugin_id,
      enabled, now_ms);
}

}  // namespace db::plugin_providers
