#include "config_sync/capture/project_identity.h"

#include "config_sync/digest.h"
#include "text/uuid.h"

namespace config_sync::domains {

ProjectIdentityOverrides ProjectIdentityOverrides::from_mappings(
    const std::map<std::string, std::string>& project_mappings,
    const std::map<std::string, std::vector<std::string>>& group_mappings) {
  ProjectIdentityOverrides o;
  for (const auto& [logical_id, folder] : project_mappings) o.projects[folder] = logical_id;
  for (const auto& [group_id, folders] : group_mappings)
    for (const auto& folder : folders) o.groups[folder] = group_id;
  return o;
}

Result<const std::vector<db::model::ProjectRecord>*> ProjectIdentities::projects() {
  if (!projects_) {
    auto listed = db::repositories::list_projects(st_.db);
    if (!listed) return fail(std::move(listed.error()));
    projects_ = std::move(*listed);
  }
  return &*projects_;
}

Result<const std::vector<db::model::ProjectGroupRecord>*> ProjectIdentities::groups() {
  if (!groups_) {
    auto listed = db::project_groups::list_project_groups(st_.db);
    if (!listed) return fail(std::move(listed.error()));
    groups_ = std::move(*listed);
  }
  return &*groups_;
}

Result<ProjectIdentities::Table*> ProjectIdentities::table(std::string_view key,
                                                           std::optional<Table>& cache) {
  if (!cache) {
    auto stored = st_.db.kv_get(kIdentityNamespace, key);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) {
      cache.emplace();
    } else {
      auto read = json::read_as<Table>(**stored);
      if (!read) return fail(std::move(read.error()));
      cache = std::move(*read);
    }
  }
  return &*cache;
}

Result<std::string> ProjectIdentities::identity(std::string_view key, std::optional<Table>& cache,
                                                const std::string& member,
                                                std::string_view prefix) {
  auto t = table(key, cache);
  if (!t) return fail(std::move(t.error()));
  if (auto it = (*t)->find(member); it != (*t)->end()) return it->second;
  std::string id = std::string(prefix) + text::new_uuid_v4();
  Table next = **t;
  next.emplace(member, id);
  json::Value whole = json::Value::object();
  for (const auto& [k, v] : next) whole[k] = v;
  if (auto s = st_.db.kv_set(kIdentityNamespace, key, whole); !s) {
    // The stored table is unknown now; read it again next time.
    cache.reset();
    return fail(std::move(s.error()));
  }
  **t = std::move(next);
  return id;
}

Result<const db::model::ProjectGroupRecord*> ProjectIdentities::group_for_path(
    std::string_view folder) {
  auto canonical = db::repositories::canonical_project_path(folder);
  if (!canonical) return static_cast<const db::model::ProjectGroupRecord*>(nullptr);
  auto all = groups();
  if (!all) return fail(std::move(all.error()));
  for (const auto& g : **all)
    for (const auto& root : g.roots)
      if (root.path == *canonical) return &g;
  return static_cast<const db::model::ProjectGroupRecord*>(nullptr);
}

Result<std::string> ProjectIdentities::group_logical_id(
    const db::model::ProjectGroupRecord& group) {
  if (group.legacy) return stable_id("project-path", group.primary_path);
  return identity(kIdentityGroupsKey, group_ids_, group.id, "project-group:");
}

Result<ProjectScope> ProjectIdentities::scope(std::string_view folder) {
  std::optional<std::string> mapped;
  if (auto it = overrides_.projects.find(std::string(folder)); it != overrides_.projects.end())
    mapped = it->second;

  // The local id is settled even when an override wins, so that every registered project has
  // its entry in the identity table after its first scope.
  auto all = projects();
  if (!all) return fail(std::move(all.error()));
  std::string local;
  const db::model::ProjectRecord* project = nullptr;
  for (const auto& p : **all) {
    if (p.path == folder) {
      project = &p;
      break;
    }
  }
  if (project) {
    auto id = identity(kIdentityProjectsKey, project_ids_, std::to_string(project->id), "project:");
    if (!id) return fail(std::move(id.error()));
    local = std::move(*id);
  } else {
    local = stable_id("project-path", folder);
  }

  auto group = group_for_path(folder);
  if (!group) return fail(std::move(group.error()));
  if (!*group || (*group)->legacy) return ProjectScope{mapped ? *mapped : local, std::nullopt};
  const db::model::ProjectGroupRecord& g = **group;

  std::string group_id;
  if (auto it = overrides_.groups.find(std::string(folder)); it != overrides_.groups.end()) {
    group_id = it->second;
  } else if (auto p = overrides_.groups.find(g.primary_path); p != overrides_.groups.end()) {
    group_id = p->second;
  } else {
    auto made = group_logical_id(g);
    if (!made) return fail(std::move(made.error()));
    group_id = std::move(*made);
  }

  ProjectScope scope;
  for (size_t i = 0; i < g.roots.size(); ++i) {
    if (g.roots[i].path == folder) {
      scope.group_root = true;
      scope.root_position = i;
      break;
    }
  }
  if (mapped)
    scope.logical_id = *mapped;
  else if (scope.group_root)
    scope.logical_id =
        stable_id("project-root", group_id + ":" + std::to_string(scope.root_position));
  else
    scope.logical_id = local;
  scope.group_logical_id = std::move(group_id);
  return scope;
}

Result<ProjectScope> project_scope(state::AppState& st, std::string_view folder,
                                   const ProjectIdentityOverrides& overrides) {
  ProjectIdentities ids(st, overrides);
  return ids.scope(folder);
}

Result<std::string> project_group_logical_id(state::AppState& st,
                                             const db::model::ProjectGroupRecord& group) {
  ProjectIdentityOverrides none;
  ProjectIdentities ids(st, none);
  return ids.group_logical_id(group);
}

void add_scope_fields(json::Value& payload, const ProjectScope& scope, std::string_view id_member) {
  if (!payload.is_object()) return;
  payload[std::string(id_member)] = scope.logical_id;
  if (scope.group_logical_id) payload["projectGroupLogicalId"] = *scope.group_logical_id;
  if (scope.group_root) payload["projectRootPosition"] = scope.root_position;
}

}  // namespace config_sync::domains
