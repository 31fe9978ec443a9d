#include "plugins/marketplace/latest.h"

#include "plugins/versions.h"

namespace plugins::marketplace {

const model::MarketVersion* latest_live_version(const model::MarketCatalogEntry& entry) {
  const model::MarketVersion* best = nullptr;
  for (const auto& version : entry.versions) {
    if (version.yanked) continue;
    if (best == nullptr ||
        compare_plugin_versions(best->version, version.version) != std::strong_ordering::greater)
      best = &version;
  }
  return best;
}

std::string localized_search_haystack(const std::optional<model::PluginDisplayI18nMap>& i18n) {
  std::string out;
  if (!i18n) return out;
  bool first = true;
  auto add = [&](const std::optional<std::string>& text) {
    if (!text) return;
    if (!first) out += ' ';
    out += *text;
    first = false;
  };
  for (const auto& [locale, texts] : *i18n) {
    add(texts.name);
    add(texts.description);
  }
  return out;
}

}  // namespace plugins::marketplace
