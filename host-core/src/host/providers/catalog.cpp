#include "providers/catalog.h"

#include <cstdint>
#include <set>

#include "db/providers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "providers/model_bindings.h"
#include "providers/validation.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace providers::catalog {

namespace {

std::vector<std::string> capabilities_from(std::string_view text) {
  auto list = json::read_as<std::vector<std::string>>(text);
  return list ? std::move(*list) : std::vector<std::string>();
}

}  // namespace

Result<std::vector<model::ModelCatalogItem>> list_models(
    db::model::Database& db, std::optional<std::string_view> provider_id) {
  auto rows = db::providers::list_models(db, provider_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<model::ModelCatalogItem> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    model::ModelCatalogItem item{.provider_id = std::move(row.provider_id),
                                 .model_id = std::move(row.model_id),
                                 .display_name = std::move(row.display_name),
                                 .source = std::move(row.source),
                                 .capabilities = capabilities_from(row.capabilities_json),
                                 .context_window = std::nullopt};
    if (row.context_window && *row.context_window >= 0 && *row.context_window <= UINT32_MAX)
      item.context_window = static_cast<uint32_t>(*row.context_window);
    items.push_back(std::move(item));
  }
  return items;
}

Result<int64_t> cache_discovered_models(db::model::Database& db, std::string_view provider_id,
                                        const std::vector<model::DiscoveredModelInput>& models) {
  std::vector<db::providers::DiscoveredModelRow> rows;
  rows.reserve(models.size());
  for (const auto& m : models) {
    const std::string_view id = text::trim(m.model_id);
    if (id.empty()) continue;
    const std::string_view name = text::trim(m.display_name);
    json::Value caps = json::Value::array();
    for (const auto& c : m.capabilities) caps.push_back(c);
    rows.push_back({.model_id = std::string(id),
                    .display_name = std::string(name.empty() ? id : name),
                    .capabilities_json = json::to_compact(caps),
                    .context_window = m.context_window ? std::optional<int64_t>(*m.context_window)
                                                       : std::nullopt});
  }
  auto count = db::providers::upsert_discovered_models(db, provider_id, rows, db::now_ms());
  if (!count) return fail(std::move(count.error()));

  std::vector<std::string> keep = validation::discovered_model_ids(models);
  auto configured = configured_model_ids(db, provider_id);
  if (!configured) return fail(std::move(configured.error()));
  keep.insert(keep.end(), std::make_move_iterator(configured->begin()),
              std::make_move_iterator(configured->end()));
  if (auto forgot = forget_missing_discovered_models(db, provider_id, keep); !forgot)
    return fail(std::move(forgot.error()));
  return *count;
}

Result<int64_t> forget_cached_models(db::model::Database& db, std::string_view provider_id,
                                     const std::vector<std::string>& model_ids) {
  if (model_ids.empty()) return int64_t{0};
  std::vector<std::string> trimmed;
  trimmed.reserve(model_ids.size());
  for (const auto& id : model_ids) {
    const std::string_view t = text::trim(id);
    if (!t.empty()) trimmed.emplace_back(t);
  }
  return db::providers::delete_models(db, provider_id, trimmed);
}

Result<int64_t> forget_missing_discovered_models(db::model::Database& db,
                                                 std::string_view provider_id,
                                                 const std::vector<std::string>& keep) {
  std::set<std::string, std::less<>> kept;
  for (const auto& id : keep) kept.insert(validation::fold_model_id(id));
  auto discovered = db::providers::discovered_model_ids(db, provider_id);
  if (!discovered) return fail(std::move(discovered.error()));
  std::vector<std::string> gone;
  for (auto& id : *discovered) {
    if (!kept.contains(validation::fold_model_id(id))) gone.push_back(std::move(id));
  }
  return forget_cached_models(db, provider_id, gone);
}

Result<std::vector<std::string>> configured_model_ids(db::model::Database& db,
                                                      std::string_view provider_id) {
  auto doc = db::providers::config_json(db, provider_id);
  if (!doc) return fail(std::move(doc.error()));
  std::vector<std::string> ids;
  if (!*doc) return ids;
  for (auto& b : config_model_bindings(**doc, std::nullopt, provider_id)) {
    ids.push_back(std::move(b.id));
  }
  return ids;
}

}  // namespace providers::catalog
