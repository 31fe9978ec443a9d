#include "config_sync/domains.h"

#include "config_sync/digest.h"

namespace config_sync::domains {

const std::vector<DomainAdapter>& domain_registry() {
  static const std::vector<DomainAdapter> registry = {
      {"application",
       {"theme", "language", "fontFamily", "fontScale", "thinkingDisplayMode", "enterToSend",
        "keybindings", "display bindings", "provider/model bindings"},
       {},
       {"window geometry", "default command shell", "network proxy", "developer mode",
        "onboarding state", "permission mode"},
       "application",
       {"provider ids", "model ids"},
       "field",
       "immediate-safe-settings-only",
       "import journal"},
      {"providers",
       {"provider identity", "models", "aliases", "parameters", "ordering", "defaults"},
       {"portableApiKey"},
       {"OAuth sessions", "readiness flags", "catalog caches"},
       "user-owned provider id",
       {"model bindings"},
       "provider aggregate",
       "review when credential-bearing or destination changes",
       "database plus secret-store journal"},
      {"mcp",
       {"scope", "transport", "command", "args", "endpoint", "desired enabled state"},
       {"env", "headers"},
       {"device approval", "local path bindings"},
       "scope plus user-owned MCP id",
       {"project mapping"},
       "one definition",
       "approval required before discovery",
       "capability write journal"},
      {"skills",
       {"metadata", "instructions", "bounded package resources"},
       {},
       {"external symlink targets", "execution approval", "dependencies"},
       "scope plus skill id",
       {"project mapping", "package resources"},
       "one package",
       "approval required before discovery",
       "bounded package write journal"},
      {"subagents",
       {"definition", "prompt", "model references", "tool preferences"},
       {},
       {"global-only ownership", "privileges", "execution approval"},
       "global subagent id",
       {"provider/model ids"},
       "one definition",
       "approval required before discovery",
       "capability write journal"},
      {"instructions",
       {"fixed global file", "registered project-root file", "group text"},
       {"instruction content"},
       {"unregistered repository files", "symlink targets"},
       "scope plus project/group identity",
       {"project mapping"},
       "one file or group text",
       "approval required before write",
       "atomic file replacement journal"},
      {"projects",
       {"logical identity", "name", "group roots", "ordering", "pinned"},
       {},
       {"absolute folder bindings"},
       "host-assigned logical project/group id",
       {"root mappings"},
       "project or ordered group",
       "mapping and approval required",
       "database import journal"},
      {"plugins",
       {"installation intent", "id/version/source metadata"},
       {},
       {"binaries", "plugin database", "permission grants", "activation"},
       "plugin id",
       {"future validated SDK settings only"},
       "one installation intent",
       "explicit installation and activation",
       "overlay journal"},
      {"automation",
       {"task definition", "prompt", "schedule", "references"},
       {"credential references"},
       {"execution ownership", "enabled state on new device"},
       "automation id",
       {"project mapping", "provider/model ids"},
       "one task",
       "approval plus local execution ownership",
       "database import journal"},
      {"memory",
       {"opt-in app-managed project/group memory"},
       {"memory content"},
       {"category subscription"},
       "project/group identity",
       {"project mapping"},
       "one memory unit",
       "mapping and approval required",
       "database import journal"},
  };
  return registry;
}

const DomainAdapter* adapter_for(std::string_view name) {
  for (const auto& a : domain_registry()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

CategorySelection CategorySelection::all_selected() {
  Map m;
  for (const auto& a : domain_registry()) m.emplace(a.name, a.name != "memory");
  m.emplace("credentials", false);
  return CategorySelection(std::move(m));
}

bool CategorySelection::is_selected(std::string_view category) const {
  auto it = categories_.find(category);
  return it == categories_.end() || it->second;
}

void CategorySelection::set(std::string_view category, bool selected) {
  auto it = categories_.find(category);
  if (it == categories_.end()) {
    categories_.emplace(std::string(category), selected);
  } else {
    it->second = selected;
  }
}

PortableEntity entity(std::string domain, std::string entity_id, std::string label,
                      json::Value payload, bool requires_approval, bool secret_bearing,
                      bool mapping_required, std::vector<std::string> resource_ids) {
  PortableEntity e;
  e.digest = digest_entity(domain, entity_id, false, requires_approval, secret_bearing,
                           mapping_required, payload, resource_ids);
  e.domain = std::move(domain);
  e.entity_id = std::move(entity_id);
  e.label = std::move(label);
  e.requires_approval = requires_approval;
  e.secret_bearing = secret_bearing;
  e.mapping_required = mapping_required;
  e.payload = std::move(payload);
  e.resource_ids = std::move(resource_ids);
  return e;
}

}  // namespace config_sync::domains
