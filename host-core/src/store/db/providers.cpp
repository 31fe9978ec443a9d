#include "db/providers.h"

namespace db::providers {

namespace {

constexpr std::string_view kProviderColumns =
    "SELECT id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
    "default_model_id, api_style, config_json, created_at, updated_at, owner_plugin_id FROM "
    "providers";

constexpr std::string_view kModelColumns =
    "SELECT provider_id, model_id, display_name, source, capabilities_json, context_window FROM "
    "models";

Result<ProviderRow> row_from(const Statement& st) {
  RowReader r(st);
  ProviderRow row{
      .id = r.text(0),
      .name = r.text(1),
      .vendor_key = r.text(2),
      .type = r.text(3),
      .protocol = r.text(4),
      .enabled = r.i64(5) != 0,
      .base_url = r.opt_text(6),
      .auth_kind = r.text(7),
      .secret_ref = r.opt_text(8),
      .default_model_id = r.opt_text(9),
      .api_style = r.opt_text(10),
      .config_json = std::nullopt,
      .created_at = r.i64(12),
      .updated_at = r.i64(13),
      .owner_plugin_id = r.opt_text(14),
  };
  TRY(r.status());
  // The document alone may be unreadable without failing the row.
  if (auto doc = st.get_text(11)) row.config_json = std::move(*doc);
  return row;
}

// Runs a statement that yields at most one row and reads its first column as optional text.
Result<std::optional<std::string>> single_opt_text(Result<Statement> st, std::string_view id) {
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  auto found = st->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return st->get_opt_text(0);
}

Result<bool> has_row(Result<Statement> st, std::string_view id) {
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  return st->step();
}

}  // namespace

Result<std::optional<ProviderRow>> get_row(model::Database& db, std::string_view id) {
  static const std::string kGetRow = std::string(kProviderColumns) + " WHERE id = ?1";
  auto st = db.conn.prepare_cached(kGetRow);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  auto found = st->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<ProviderRow>();
  auto row = row_from(*st);
  if (!row) return fail(std::move(row.error()));
  return std::optional<ProviderRow>(std::move(*row));
}

Result<std::vector<ProviderRow>> list_rows(model::Database& db, bool include_disabled) {
  static const std::string kListAll = std::string(kProviderColumns) + " ORDER BY created_at ASC";
  static const std::string kListEnabled =
      std::string(kProviderColumns) + " WHERE enabled = 1 ORDER BY created_at ASC";
  auto st = db.conn.prepare_cached(include_disabled ? kListAll : kListEnabled);
  if (!st) return fail(std::move(st.error()));
  std::vector<ProviderRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto row = row_from(*st);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<bool> exists(model::Database& db, std::string_view id) {
  return has_row(db.conn.prepare_cached("SELECT 1 FROM providers WHERE id = ?1"), id);
}

Result<bool> exists_uncached(model::Database& db, std::string_view id) {
  return has_row(db.conn.prepare("SELECT 1 FROM providers WHERE id = ?1"), id);
}

Result<std::optional<std::string>> owner_plugin_id(model::Database& db, std::string_view id) {
  return single_opt_text(db.conn.prepare("SELECT owner_plugin_id FROM providers WHERE id = ?1"),
                         id);
}

Result<std::optional<std::string>> config_json(model::Database& db, std::string_view id) {
  auto st = db.conn.prepare("SELECT config_json FROM providers WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  auto found = st->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  auto text = st->get_text(0);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> secret_ref(model::Database& db, std::string_view id) {
  return single_opt_text(db.conn.prepare_cached("SELECT secret_ref FROM providers WHERE id = ?1"),
                         id);
}

Status insert_row(model::Database& db, const NewProviderRow& row) {
  auto n = db.conn.execute_cached(
      "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, "
      "secret_ref, api_style, default_model_id, config_json, created_at, updated_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
      row.id, row.name, row.vendor_key, row.type, row.protocol, row.base_url, row.auth_kind,
      row.secret_ref, row.api_style, row.default_model_id, row.config_json, row.now_ms);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<int64_t> update_row(model::Database& db, std::string_view id, const ProviderRowChange& c) {
  return db.conn.execute_cached(
      "UPDATE providers SET name = COALESCE(?1, name), vendor_key = COALESCE(?2, vendor_key), "
      "type = COALESCE(?3, type), protocol = COALESCE(?4, protocol), base_url = COALESCE(?5, "
      "base_url), auth_kind = COALESCE(?6, auth_kind), default_model_id = COALESCE(?7, "
      "default_model_id), api_style = COALESCE(?8, api_style), enabled = COALESCE(?9, enabled), "
      "secret_ref = COALESCE(?10, secret_ref), config_json = COALESCE(?11, config_json), "
      "updated_at = ?12 WHERE id = ?13",
      c.name, c.vendor_key, c.type, c.protocol, c.base_url, c.auth_kind, c.default_model_id,
      c.api_style, c.enabled, c.secret_ref, c.config_json, c.now_ms, id);
}

Status set_secret_ref(model::Database& db, std::string_view id, std::optional<std::string_view> ref,
                      int64_t now_ms) {
  Result<int64_t> n =
      ref ? db.conn.execute_cached(
                "UPDATE providers SET secret_ref = ?2, updated_at = ?3 WHERE id = ?1", id, *ref,
                now_ms)
          : db.conn.execute_cached(
                "UPDATE providers SET secret_ref = NULL, updated_at = ?2 WHERE id = ?1", id,
                now_ms);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> delete_row(model::Database& db, std::string_view id) {
  auto n = db.conn.execute_cached("DELETE FROM providers WHERE id = ?1", id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Status upsert_secret_meta(model::Database& db, std::string_view secret_ref,
                          std::string_view provider_id, std::string_view backend, int64_t now_ms) {
  auto n = db.conn.execute_cached(
      "INSERT INTO secrets_meta (secret_ref, owner_kind, owner_id, kind, backend, updated_at) "
      "VALUES (?1, 'provider', ?2, 'api_key', ?3, ?4) ON CONFLICT(secret_ref) DO UPDATE SET "
      "updated_at = excluded.updated_at, backend = excluded.backend",
      secret_ref, provider_id, backend, now_ms);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status delete_secret_meta(model::Database& db, std::string_view secret_ref) {
  auto n = db.conn.execute_cached("DELETE FROM secrets_meta WHERE secret_ref = ?1", secret_ref);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<ModelRow>> list_models(model::Database& db,
                                          std::optional<std::string_view> provider_id) {
  static const std::string kAll =
      std::string(kModelColumns) + " ORDER BY provider_id, display_name COLLATE NOCASE, model_id";
  static const std::string kOne = std::string(kModelColumns) +
                                  " WHERE provider_id = ?1 ORDER BY display_name COLLATE NOCASE, "
                                  "model_id";
  auto st = db.conn.prepare_cached(provider_id ? kOne : kAll);
  if (!st) return fail(std::move(st.error()));
  if (provider_id) {
    TRY(st->bind(1, *provider_id));
  }
  std::vector<ModelRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    RowReader r(*st);
    ModelRow row{.provider_id = r.text(0),
                 .model_id = r.text(1),
                 .display_name = r.text(2),
                 .source = r.text(3),
                 .capabilities_json = {},
                 .context_window = std::nullopt};
    TRY(r.status());
    if (auto caps = st->get_text(4)) row.capabilities_json = std::move(*caps);
    if (st->column_type(5) == SQLITE_INTEGER) row.context_window = st->column_int64(5);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> upsert_discovered_models(model::Database& db, std::string_view provider_id,
                                         const std::vector<DiscoveredModelRow>& models,
                                         int64_t now_ms) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  int64_t count = 0;
  for (const auto& m : models) {
    auto n = db.conn.execute_cached(
        "INSERT INTO models ( provider_id, model_id, display_name, source, capabilities_json, "
        "context_window, updated_at ) VALUES (?1, ?2, ?3, 'discovered', ?4, ?5, ?6) ON "
        "CONFLICT(provider_id, model_id) DO UPDATE SET display_name = excluded.display_name, "
        "capabilities_json = excluded.capabilities_json, context_window = "
        "excluded.context_window, updated_at = excluded.updated_at WHERE models.source != 'user'",
        provider_id, m.model_id, m.display_name, m.capabilities_json, m.context_window, now_ms);
    if (!n) return fail(std::move(n.error()));
    count += *n;
  }
  TRY(tx->commit());
  return count;
}

Result<std::vector<std::string>> discovered_model_ids(model::Database& db,
                                                      std::string_view provider_id) {
  auto st = db.conn.prepare_cached(
      "SELECT model_id FROM models WHERE provider_id = ?1 AND source = 'discovered'");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, provider_id));
  std::vector<std::string> ids;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto id = st->get_text(0);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<int64_t> delete_models(model::Database& db, std::string_view provider_id,
                              const std::vector<std::string>& model_ids) {
  if (model_ids.empty()) return int64_t{0};
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  int64_t count = 0;
  for (const auto& id : model_ids) {
    auto n = db.conn.execute_cached(
        "DELETE FROM models WHERE provider_id = ?1 AND lower(model_id) = lower(?2)", provider_id,
        id);
    if (!n) return fail(std::move(n.error()));
    count += *n;
  }
  TRY(tx->commit());
  return count;
}

}  // namespace db::providers
