// Marketplace search, detail and trust.
#include <algorithm>

#include "platform/fd.h"
#include "plugins/install/safe_join.h"
#include "plugins/manifest/url_checks.h"
#include "plugins/marketplace/catalog.h"
#include "plugins/marketplace/latest.h"
#include "plugins/registry.h"
#include "plugins/versions.h"
#include "text/case.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugins::registry {

namespace fs = std::filesystem;

namespace {

std::string localized(const std::optional<model::PluginDisplayI18nMap>& map, std::string_view locale,
                      std::optional<std::string> model::PluginDisplayI18n::*field,
                      const std::string& fallback) {
  if (map) {
    if (auto text = model::localized_text(*map, locale, field)) return *text;
  }
  return fallback;
}

}  // namespace

std::string PluginManager::resolve_trust(const model::MarketCatalogEntry& entry) const {
  std::string candidate;
  if (entry.trust && !text::is_blank(*entry.trust)) {
    candidate = text::to_lower_ascii(text::trim(*entry.trust));
  } else {
    candidate = entry.verified ? "verified" : "community";
  }
  if (candidate == "verified") {
    const std::string source = market_source_url();
    const auto& e = market_.endpoints;
    return source == e.official || source == e.github || source == e.mirror ? "verified"
                                                                            : "community";
  }
  if (candidate == "community") return "community";
  return "unknown";
}

bool PluginManager::local_package_allowed(std::string_view url_or_path) const {
  // A local catalogue may name any local file: whoever wrote it could read the files anyway.
  if (market_source_url().starts_with("file://")) return true;
  std::string_view path = url_or_path;
  if (path.starts_with("file://")) path.remove_prefix(7);
  if (!platform::check_path(path)) return false;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  const fs::path packages =
      fs::weakly_canonical(marketplace::catalog::packages_folder(data_root_), ec);
  if (ec) return false;
  return resolved != packages && install::begins_with_root(resolved, packages);
}

model::MarketPluginSummary PluginManager::to_market_summary(
    const model::MarketCatalogEntry& entry) const {
  const model::MarketVersion* latest = marketplace::latest_live_version(entry);
  const model::PluginSummary* installed = find(entry.id);
  model::MarketPluginSummary out;
  out.id = entry.id;
  out.name = localized(entry.i18n, locale_, &model::PluginDisplayI18n::name, entry.name);
  out.description =
      localized(entry.i18n, locale_, &model::PluginDisplayI18n::description, entry.description);
  out.author = entry.author;
  out.icon_url = entry.icon_url;
  out.latest_version = latest ? latest->version : "0.0.0";
  out.downloads = entry.downloads;
  out.updated_at = latest ? latest->published_at : db::ms_to_ts(now_ms());
  out.categories = entry.categories;
  out.permission_summary = latest ? latest->permissions : std::vector<std::string>{};
  out.verified = entry.verified;
  out.trust = resolve_trust(entry);
  out.publisher_id = entry.publisher_id;
  out.installed = installed != nullptr && !is_embedded_surface(entry.id);
  if (out.installed) out.installed_version = installed->version;
  out.update_available = out.installed && marketplace::compare_plugin_versions(
                                              out.latest_version, installed->version) ==
                                              std::strong_ordering::greater;
  bool installable = latest != nullptr && !text::is_blank(latest->shasum) &&
                     !text::is_blank(latest->url) && marketplace::host_supports_version(*latest);
  if (installable) {
    const std::string& url = latest->url;
    if (url.starts_with("http://") || url.starts_with("https://")) {
      installable = validation::package_host_allowed(url, market_source_url(),
                                                     market_.trusted_hosts)
                        .has_value();
    } else {
      installable = local_package_allowed(url);
    }
  }
  out.installable = installable;
  out.yanked = !entry.versions.empty() &&
               std::all_of(entry.versions.begin(), entry.versions.end(),
                           [](const auto& v) { return v.yanked; });
  return out;
}

Result<std::vector<model::MarketPluginSummary>> PluginManager::market_search(
    std::optional<std::string> query, std::optional<std::string> category) const {
  auto catalog = load_cached_catalog();
  if (!catalog) return fail(std::move(catalog.error()));
  const std::string needle = text::to_lower(text::trim(query.value_or("")));
  std::vector<model::MarketPluginSummary> out;
  for (const auto& entry : catalog->plugins) {
    if (is_embedded_surface(entry.id)) continue;
    if (category && !category->empty()) {
      const bool listed = std::any_of(
          entry.categories.begin(), entry.categories.end(),
          [&](const std::string& c) { return text::equals_ignore_ascii_case(c, *category); });
      if (!listed) continue;
    }
    if (!needle.empty()) {
      std::string haystack = entry.id + " " + entry.name + " " + entry.description + " " +
                             entry.author + " " + marketplace::localized_search_haystack(entry.i18n);
      if (text::to_lower(haystack).find(needle) == std::string::npos) continue;
    }
    out.push_back(to_market_summary(entry));
  }
  return out;
}

Result<model::MarketPluginDetail> PluginManager::market_get(std::string_view id) const {
  if (is_embedded_surface(id))
    return fail(err_coded("PLUGIN_NOT_FOUND", "PLUGIN_NOT_FOUND: " + std::string(id)));
  auto catalog = load_cached_catalog();
  if (!catalog) return fail(std::move(catalog.error()));
  auto entry = std::find_if(catalog->plugins.begin(), catalog->plugins.end(),
                            [&](const auto& e) { return e.id == id; });
  if (entry == catalog->plugins.end())
    return fail(err_coded("PLUGIN_NOT_FOUND", "PLUGIN_NOT_FOUND: " + std::string(id)));
  model::MarketPluginDetail detail;
  detail.versions = entry->versions;
  std::stable_sort(detail.versions.begin(), detail.versions.end(), [](const auto& a, const auto& b) {
    return marketplace::compare_plugin_versions(a.version, b.version) ==
           std::strong_ordering::greater;
  });
  detail.summary = to_market_summary(*entry);
  detail.readme_markdown = entry->readme_markdown;
  detail.homepage = entry->homepage;
  detail.repository = entry->repository;
  const model::MarketVersion* latest = marketplace::latest_live_version(*entry);
  detail.permissions = latest ? latest->permissions : std::vector<std::string>{};
  if (entry->i18n) {
    detail.safety_notes =
        model::localized_text(*entry->i18n, locale_, &model::PluginDisplayI18n::safety_notes);
  }
  if (!detail.safety_notes) detail.safety_notes = entry->safety_notes;
  return detail;
}

}  // namespace plugins::registry
