// Capture of plug-in installation intents and scheduled tasks.
#include <set>

#include "config_sync/capture/capture.h"
#include "config_sync/capture/payload.h"
#include "plugins/model/summary.h"
#include "scheduled/tasks.h"

namespace config_sync::domains::capture_impl {

Result<std::vector<PortableEntity>> capture_plugins(state::AppState& st,
                                                    const PluginIntents& plugin_intents) {
  static constexpr std::array<std::string_view, 8> kPortable = {
      "id", "name", "version", "source", "description", "author", "marketplace", "autoUpdate"};
  std::vector<PortableEntity> out;
  std::set<std::string, std::less<>> installed;
  // The stored entries, not the copies localised to the display language: a payload must not
  // change with the language the desktop shows, or two devices set to different languages
  // would disagree about a plug-in nobody changed.
  for (const auto& summary : st.plugins.entries()) {
    if (summary.bundled) continue;
    json::Value full = plugins::model::to_value(summary);
    json::Value payload = json::Value::object();
    for (std::string_view m : kPortable) {
      auto it = full.find(m);
      if (it != full.end()) payload[std::string(m)] = std::move(*it);
    }
    const std::string label = summary.localized(st.plugins.locale()).name;
    out.push_back(entity("plugins", "plugin:" + summary.id, label, std::move(payload), true, false,
                         false, {}));
    installed.insert(summary.id);
  }
  for (const auto& [key, value] : plugin_intents) {  // ascending byte order of key
    if (installed.contains(key)) continue;
    const std::string* name = text_member(value, "name");
    out.push_back(entity("plugins", "plugin:" + key, name ? *name : key,
                         portable_plugin_payload(key, value), true, false, false, {}));
  }
  return out;
}

Result<std::vector<PortableEntity>> capture_automation(ProjectIdentities& ids) {
  auto tasks = scheduled::list_tasks(ids.state().db);
  if (!tasks) return fail(std::move(tasks.error()));
  std::vector<PortableEntity> out;
  for (const auto& t : *tasks) {
    json::Value payload = scheduled::to_json_value(t);
    remove_members(
        payload, {"createdAt", "updatedAt", "lastRunAt", "nextRunAt", "workspacePath", "enabled"});
    if (t.workspace_path && payload.is_object()) {
      auto scope = ids.scope(*t.workspace_path);
      if (!scope) return fail(std::move(scope.error()));
      add_scope_fields(payload, *scope, "workspaceProjectLogicalId");
    }
    out.push_back(entity("automation", "automation:" + t.id, t.title, std::move(payload), true,
                         true, t.workspace_path.has_value(), {}));
  }
  return out;
}

}  // namespace config_sync::domains::capture_impl
