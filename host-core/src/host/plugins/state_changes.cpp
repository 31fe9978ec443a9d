// Changes of one registry entry's state: enabled, scope, automatic updates, permissions.
#include <algorithm>

#include "plugins/registry.h"
#include "timestamps.h"

namespace plugins::registry {

template <class Change>
Result<std::optional<model::PluginSummary>> PluginManager::change_entry(std::string_view id,
                                                                        Change change) {
  model::PluginSummary* entry = find(id);
  if (!entry) return std::nullopt;
  change(*entry);
  entry->updated_at = db::now_rfc3339_offset();
  model::PluginSummary localized = entry->localized(locale_);
  TRY(save());
  return std::optional<model::PluginSummary>(std::move(localized));
}

Result<std::optional<model::PluginSummary>> PluginManager::set_enabled(std::string_view id,
                                                                       bool enabled) {
  if (is_embedded_surface(id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be disabled");
  }
  return change_entry(id, [&](model::PluginSummary& e) {
    e.enabled = enabled;
    e.status = enabled ? "ready" : "disabled";
  });
}

Result<std::optional<model::PluginSummary>> PluginManager::set_scope(
    std::string_view id, const activation::ActivationScope& scope) {
  if (is_embedded_surface(id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be scoped to a project");
  }
  return change_entry(id, [&](model::PluginSummary& e) { e.scope = scope.normalized(); });
}

Result<std::optional<model::PluginSummary>> PluginManager::set_auto_update(std::string_view id,
                                                                           bool enabled) {
  return change_entry(id, [&](model::PluginSummary& e) { e.auto_update = enabled; });
}

Result<std::optional<model::PluginSummary>> PluginManager::grant_permissions(
    std::string_view id, const std::vector<std::string>& permissions) {
  return change_entry(id, [&](model::PluginSummary& e) {
    for (const std::string& p : permissions) {
      if (std::find(e.permissions.begin(), e.permissions.end(), p) == e.permissions.end()) {
        e.permissions.push_back(p);
      }
    }
  });
}

Result<std::optional<model::PluginSummary>> PluginManager::revoke_permissions(
    std::string_view id, const std::vector<std::string>& permissions) {
  return change_entry(id, [&](model::PluginSummary& e) {
    std::erase_if(e.permissions, [&](const std::string& held) {
      return std::find(permissions.begin(), permissions.end(), held) != permissions.end();
    });
  });
}

void PluginManager::set_install_cancel(std::optional<progress::CancelToken> token) {
  if (token) {
    progress::arm_active_cancel(*token);
  } else {
    progress::disarm_active_cancel();
  }
  install_cancel_ = std::move(token);
}

}  // namespace plugins::registry
