// Capture of the user's model providers and agent capabilities (MCP servers, skills,
// subagents).
#include "capabilities/levels.h"
#include "config_sync/capture/capture.h"
#include "config_sync/capture/payload.h"
#include "config_sync/digest.h"
#include "providers/repository.h"

namespace config_sync::domains::capture_impl {
namespace {

using agent_capabilities::CapabilityLevel;

// A capability level to scan: the global one, then one per registered project.
struct Level {
  CapabilityLevel level;
  std::optional<std::string> folder;
};

Result<std::vector<Level>> levels(ProjectIdentities& ids) {
  auto projects = ids.projects();
  if (!projects) return fail(std::move(projects.error()));
  std::vector<Level> out;
  out.reserve((*projects)->size() + 1);
  out.push_back({CapabilityLevel::kGlobal, std::nullopt});
  for (const auto& p : **projects) out.push_back({CapabilityLevel::kProject, p.path});
  return out;
}

// The "credentials" category counts only when secrets may travel at all and the user chose it
// explicitly.
bool credentials_selected(const CategorySelection& selection, bool include_secrets) {
  if (!include_secrets || selection.empty()) return false;
  auto it = selection.categories().find("credentials");
  return it != selection.categories().end() && it->second;
}

json::Value names_of(const std::map<std::string, std::string>& m) {
  json::Value names = json::Value::array();
  for (const auto& [name, value] : m) names.push_back(name);  // map order is byte order
  return names;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

Result<std::vector<PortableEntity>> capture_providers(state::AppState& st, bool include_secrets) {
  auto listed = providers::repository::list_providers(st.db, st.secrets, true);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<PortableEntity> out;
  std::vector<std::string> ids;
  for (const auto& p : *listed) {
    if (p.owner_plugin_id) continue;  // declared by a plug-in: it follows its plug-in
    json::Value payload = providers::model::to_json(p);
    remove_members(payload, {"hasSecret", "hasOauth", "oauthAccountLabel", "enabled",
                             "supportsReasoning", "supportsVision", "supportedThinkingLevels",
                             "createdAt", "updatedAt", "ownerPluginId"});
    out.push_back(entity("providers", "provider:" + p.id, p.name, std::move(payload), p.has_secret,
                         p.has_secret, false, {}));
    ids.push_back(p.id);
  }
  if (!include_secrets) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    auto key = st.secrets.get("secret:provider:" + ids[i] + ":api_key");
    if (!key) return fail(std::move(key.error()));
    if (!*key) continue;
    PortableEntity& e = out[i];
    if (!e.payload.is_object()) continue;
    e.payload["portableApiKey"] = std::move(**key);
    e.digest = digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval,
                             e.secret_bearing, e.mapping_required, e.payload, e.resource_ids);
  }
  return out;
}

Result<std::vector<PortableEntity>> capture_mcp(ProjectIdentities& ids,
                                                const CategorySelection& selection,
                                                bool include_secrets) {
  auto all = levels(ids);
  if (!all) return fail(std::move(all.error()));
  const bool credentials = credentials_selected(selection, include_secrets);
  std::vector<PortableEntity> out;
  for (const Level& l : *all) {
    auto records = ids.state().mcp_servers.scan_level(l.level, l.folder);
    if (!records) return fail(std::move(records.error()));
    for (const auto& r : *records) {
      json::Value payload = mcp_servers::record_to_json(r);
      remove_members(payload, {"path", "createdAt", "updatedAt"});
      std::optional<ProjectScope> scope;
      if (r.project_path) {
        auto s = ids.scope(*r.project_path);
        if (!s) return fail(std::move(s.error()));
        scope = std::move(*s);
      }
      remove_members(payload, {"projectPath"});
      if (scope) {
        // The activation scope of a project definition follows from its level and names the
        // local folder: the scope fields stand for it instead.
        remove_members(payload, {"scope"});
        add_scope_fields(payload, *scope, "projectLogicalId");
      }
      if (!credentials && payload.is_object()) {
        remove_members(payload, {"env", "headers"});
        if (!r.config.env.empty()) payload["envKeys"] = names_of(r.config.env);
        if (!r.config.headers.empty()) payload["headerKeys"] = names_of(r.config.headers);
      }
      const std::string scope_key = scope ? scope->logical_id : "global";
      const std::string level = r.level.empty() ? "global" : r.level;
      const bool secrets = !r.config.env.empty() || !r.config.headers.empty();
      out.push_back(entity("mcp", "mcp:" + level + ":" + stable_id("id", scope_key + ":" + r.id()),
                           r.label(), std::move(payload), true, secrets, scope.has_value(), {}));
    }
  }
  return out;
}

Result<DomainCapture> capture_skills(ProjectIdentities& ids, const crypto::Key& key) {
  auto all = levels(ids);
  if (!all) return fail(std::move(all.error()));
  auto& registry = ids.state().skills;
  DomainCapture out;
  for (const Level& l : *all) {
    std::optional<std::string> normalized;
    if (l.folder) normalized = agent_capabilities::normalize_project_path(*l.folder);
    auto records = registry.scan_level(l.level, l.folder, normalized);
    if (!records) return fail(std::move(records.error()));
    for (const auto& r : *records) {
      // Read from the record just listed: looking each skill up again would list the level
      // once per skill.
      auto doc = registry.read_listed(r);
      if (!doc) return fail(std::move(doc.error()));
      if (!*doc) return fail_text("skill disappeared while capturing");
      std::vector<std::string> resource_ids;
      const std::string body_id = crypto::object_id(key, (*doc)->body);
      out.resources.try_emplace(body_id, bytes_of((*doc)->body));
      resource_ids.push_back(body_id);

      auto files = registry.package_files_listed(r, l.level, r.project_path);
      if (!files) return fail(std::move(files.error()));
      json::Value package = json::Value::array();
      for (const auto& f : *files) {
        const std::string id = crypto::object_id(key, f.bytes);
        out.resources.try_emplace(id, bytes_of(f.bytes));
        resource_ids.push_back(id);
        package.push_back({{"path", f.path}, {"resourceId", id}});
      }

      json::Value payload = user_skills::record_to_json(r);
      remove_members(
          payload, {"path", "projectPath", "workspacePath", "sizeBytes", "createdAt", "updatedAt"});
      std::optional<ProjectScope> scope;
      if (r.project_path) {
        auto s = ids.scope(*r.project_path);
        if (!s) return fail(std::move(s.error()));
        scope = std::move(*s);
      }
      if (payload.is_object()) {
        payload["bodyResourceId"] = body_id;
        if (!package.empty()) payload["packageFiles"] = std::move(package);
        if (scope) {
          remove_members(payload, {"scope"});  // names the local folder, as for MCP servers
          add_scope_fields(payload, *scope, "projectLogicalId");
        }
      }
      const std::string scope_key = scope ? scope->logical_id : "global";
      out.entities.push_back(entity("skills", "skill:" + stable_id("skill", scope_key + ":" + r.id),
                                    r.name, std::move(payload), true, false, scope.has_value(),
                                    std::move(resource_ids)));
    }
  }
  return out;
}

Result<DomainCapture> capture_subagents(state::AppState& st, const crypto::Key& key) {
  // Each body comes from the read that listed its document: reading the folder a second time
  // would cost as much again, and could pair a record with a body written after it.
  auto docs = st.subagents.scan_documents();
  if (!docs) return fail(std::move(docs.error()));
  DomainCapture out;
  out.entities.reserve(docs->size());
  for (auto& [r, body] : *docs) {
    std::string body_id = crypto::object_id(key, body);
    out.resources.try_emplace(body_id, bytes_of(body));
    std::string entity_id = "subagent:" + r.id;
    std::string label = r.name;
    json::Value payload = user_subagents::record_to_portable_json(std::move(r));
    payload["bodyResourceId"] = body_id;
    out.entities.push_back(entity("subagents", std::move(entity_id), std::move(label),
                                  std::move(payload), true, false, false,
                                  {std::move(body_id)}));
  }
  return out;
}

}  // namespace config_sync::domains::capture_impl
