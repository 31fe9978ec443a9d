// The marketplace catalogue: which source is in use, the cache under plugins/market, and the
// built-in fallback.
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "plugins/install/download.h"
#include "plugins/install/folders.h"
#include "plugins/marketplace/catalog.h"
#include "plugins/registry.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugins::registry {

namespace fs = std::filesystem;

namespace {

// A cache younger than this many whole seconds is used without a fetch.
constexpr int64_t kFreshSeconds = 299;

fs::path market_dir(const fs::path& root) { return root / "plugins" / "market"; }
fs::path catalog_path(const fs::path& root) { return market_dir(root) / "catalog.json"; }
fs::path meta_path(const fs::path& root) { return market_dir(root) / "cache-meta.json"; }

// A version URL made absolute against the catalogue's artifact base or its source.
std::string absolute_url(const std::string& url, const std::optional<std::string>& artifact_base,
                         std::string_view source_url) {
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://"))
    return url;
  std::string base;
  if (artifact_base && !text::is_blank(*artifact_base)) {
    base = std::string(text::trim(*artifact_base));
    if (!base.ends_with('/')) base += '/';
  } else {
    const size_t slash = source_url.rfind('/');
    if (slash == std::string_view::npos) return url;
    base = std::string(source_url.substr(0, slash + 1));
  }
  size_t skip = 0;
  while (skip < url.size() && url[skip] == '/') ++skip;
  return base + url.substr(skip);
}

std::string meta_text(std::string_view fetched_at, size_t count, std::string_view provider_id,
                      std::string_view source_url) {
  // Declared key order, so written by hand over the generic value's string escaping.
  auto quoted = [](std::string_view s) { return json::Value(std::string(s)).dump(-1, ' ', false); };
  return "{\n  \"fetchedAt\": " + quoted(fetched_at) + ",\n  \"pluginCount\": " +
         std::to_string(count) + ",\n  \"providerId\": " + quoted(provider_id) +
         ",\n  \"sourceUrl\": " + quoted(source_url) + "\n}";
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

int64_t PluginManager::now_ms() const { return now_ms_ ? now_ms_() : db::now_ms(); }

std::string PluginManager::market_source_url() const {
  if (auto override_url = marketplace::market_source_env_override()) return *override_url;
  return marketplace::channel_catalog_url(channel_, custom_url_, market_.endpoints);
}

bool PluginManager::cached_catalog_matches_source(const fs::path& data_root,
                                                  std::string_view source_url) {
  auto text = platform::read_file(meta_path(data_root));
  if (!text) return true;
  auto meta = json::parse(*text);
  if (!meta || !meta->is_object()) return true;
  auto source = meta->find("sourceUrl");
  if (source == meta->end() || !source->is_string()) return true;
  return source->get_ref<const std::string&>() == source_url;
}

Result<model::MarketCatalogFile> PluginManager::refresh_catalog_from_remote(bool force) {
  const std::string source_url = market_source_url();
  const fs::path catalog_file = catalog_path(data_root_);
  if (!force && fs::exists(catalog_file) && cached_catalog_matches_source(data_root_, source_url)) {
    std::optional<int64_t> fetched_ms;
    if (auto text = platform::read_file(meta_path(data_root_))) {
      if (auto meta = json::parse(*text); meta && meta->is_object()) {
        auto at = meta->find("fetchedAt");
        if (at != meta->end() && at->is_string()) {
          if (auto instant = db::parse_rfc3339(at->get_ref<const std::string&>()))
            fetched_ms = instant->to_ms();
        }
      }
    }
    if (fetched_ms && (now_ms() - *fetched_ms) / 1000 <= kFreshSeconds) {
      auto text = platform::read_file(catalog_file);
      if (!text) return fail(std::move(text.error()));
      auto cached = model::read_catalog(*text);
      if (!cached) return fail("PLUGIN_MARKET_INVALID", cached.error().message);
      return cached;
    }
  }

  auto bytes = install::download_url(source_url);
  if (!bytes) {
    return fail("PLUGIN_NETWORK", "failed to fetch marketplace catalog: " + bytes.error().message);
  }
  if (!text::is_valid_utf8(*bytes)) return fail("PLUGIN_MARKET_INVALID", "catalog is not utf8");
  auto catalog = model::read_catalog(*bytes);
  if (!catalog) return fail("PLUGIN_MARKET_INVALID", catalog.error().message);
  if (catalog->plugins.empty())
    return fail("PLUGIN_MARKET_INVALID", "remote catalog has no plugins");
  for (auto& entry : catalog->plugins) {
    for (auto& version : entry.versions)
      version.url = absolute_url(version.url, catalog->artifact_base_url, source_url);
  }

  TRY(install::make_private_dirs(catalog_file.parent_path()));
  if (auto wrote = platform::save_file(catalog_file, model::write_catalog(*catalog)); !wrote)
    return fail(std::move(wrote.error()));
  const std::string fetched_at = db::format_rfc3339_offset(db::Instant::from_ms(now_ms()));
  if (auto wrote = platform::save_file(
          meta_path(data_root_),
          meta_text(fetched_at, catalog->plugins.size(), catalog->provider_id, source_url));
      !wrote) {
    return fail(std::move(wrote.error()));
  }
  return catalog;
}

Result<model::MarketCatalogFile> PluginManager::load_cached_catalog() const {
  if (cached_catalog_matches_source(data_root_, market_source_url())) {
    if (auto text = platform::read_file(catalog_path(data_root_))) {
      if (auto cached = model::read_catalog(*text); cached && !cached->plugins.empty())
        return cached;
    }
  }
  model::MarketCatalogFile built_in = marketplace::catalog::built_in_catalog_at(data_root_);
  if (auto written = materialize_local_package_urls(built_in.plugins); !written)
    return fail(std::move(written.error()));
  return built_in;
}

Status PluginManager::materialize_local_package_urls(
    std::vector<model::MarketCatalogEntry>& entries) const {
  for (const auto& entry : entries) {
    for (const auto& version : entry.versions) {
      if (!version.url.starts_with("file://")) continue;
      const fs::path path(version.url.substr(7));
      if (auto made = install::make_private_dirs(path.parent_path()); !made) return made;
      std::error_code ec;
      if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
      auto package = marketplace::catalog::sample_package(entry.id, version.version);
      if (!package) continue;
      if (auto wrote = platform::save_file(path, *package); !wrote) return wrote;
    }
  }
  return {};
}

Result<json::Value> PluginManager::refresh_market(bool force) {
  auto catalog = refresh_catalog_from_remote(force);
  if (!catalog) return fail(std::move(catalog.error()));
  json::Value out = json::Value::object();
  out["homepage"] = optional_text(catalog->homepage);
  out["name"] = optional_text(catalog->name);
  out["pluginCount"] = catalog->plugins.size();
  out["providerId"] = catalog->provider_id;
  out["sourceUrl"] = market_source_url();
  out["updatedAt"] = optional_text(catalog->updated_at);
  return out;
}

void PluginManager::seed_catalog_cache() {
  const fs::path catalog_file = catalog_path(data_root_);
  std::error_code ec;
  if (fs::symlink_status(catalog_file, ec).type() != fs::file_type::not_found) return;
  if (refresh_catalog_from_remote(false)) return;
  if (!install::make_private_dirs(catalog_file.parent_path())) return;
  model::MarketCatalogFile built_in = marketplace::catalog::built_in_catalog_at(data_root_);
  if (!platform::save_file(catalog_file, model::write_catalog(built_in))) return;
  (void)materialize_local_package_urls(built_in.plugins);
}

}  // namespace plugins::registry
