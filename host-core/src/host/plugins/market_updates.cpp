// Update checks and applying updates of installed plug-ins.
#include <algorithm>

#include "plugins/manifest/permissions.h"
#include "plugins/marketplace/latest.h"
#include "plugins/registry.h"
#include "plugins/versions.h"
#include "text/whitespace.h"

namespace plugins::registry {

Result<std::vector<model::PluginUpdateInfo>> PluginManager::check_updates(bool refresh_remote) {
  Result<model::MarketCatalogFile> catalog = fail_text("not loaded");
  if (refresh_remote) catalog = refresh_catalog_from_remote(true);
  if (!catalog) catalog = load_cached_catalog();
  if (!catalog) return fail(std::move(catalog.error()));

  std::vector<model::PluginUpdateInfo> updates;
  for (model::PluginSummary& plugin : plugins_) {
    auto entry = std::find_if(catalog->plugins.begin(), catalog->plugins.end(),
                              [&](const auto& e) { return e.id == plugin.id; });
    if (entry == catalog->plugins.end()) {
      plugin.update_available.reset();
      plugin.yanked.reset();
      continue;
    }
    plugin.yanked.reset();
    for (const auto& v : entry->versions) {
      if (v.version == plugin.version && v.yanked) {
        plugin.yanked = model::PluginYankNotice{.version = v.version, .reason = v.yanked_reason};
        break;
      }
    }
    const model::MarketVersion* latest = marketplace::latest_live_version(*entry);
    if (latest != nullptr &&
        marketplace::compare_plugin_versions(latest->version, plugin.version) ==
            std::strong_ordering::greater &&
        marketplace::host_supports_version(*latest)) {
      model::PluginUpdateInfo update{
          .version = latest->version,
          .changelog = latest->changelog,
          .shasum = latest->shasum,
          .url = latest->url,
          .permission_diff = permissions::permission_diff(latest->permissions, plugin.permissions),
      };
      plugin.update_available = update;
      updates.push_back(std::move(update));
    } else {
      plugin.update_available.reset();
    }
  }
  TRY(save());
  return updates;
}

Result<std::vector<model::InstallResult>> PluginManager::apply_updates(bool only_auto) {
  TRY(check_updates(true));

  struct Selected {
    std::string id;
    model::PluginUpdateInfo update;
    bool auto_update;
    std::vector<std::string> granted;
  };
  std::vector<Selected> selected;
  for (const model::PluginSummary& plugin : plugins_) {
    if (!plugin.update_available) continue;
    const model::PluginUpdateInfo& update = *plugin.update_available;
    if (text::is_blank(update.shasum) || text::is_blank(update.url)) continue;
    const bool auto_update = plugin.auto_update.value_or(false);
    if (only_auto && (!auto_update || !update.permission_diff.empty())) continue;
    std::vector<std::string> granted = plugin.permissions;
    for (const auto& p : update.permission_diff) {
      if (std::find(granted.begin(), granted.end(), p) == granted.end()) granted.push_back(p);
    }
    selected.push_back({plugin.id, update, auto_update, std::move(granted)});
  }

  std::vector<model::InstallResult> results;
  progress::NoProgress silent;
  for (Selected& s : selected) {
    auto installed = install_from_market_observed(s.id, s.update.version, true, s.auto_update,
                                                  std::move(s.granted), silent);
    if (!installed) return fail(std::move(installed.error()));
    results.push_back(std::move(*installed));
  }
  return results;
}

}  // namespace plugins::registry
