// Capture of the host-owned project configuration: instruction files and texts, projects and
// project groups, and project and group memory.
#include "config_sync/capture/capture.h"
#include "config_sync/capture/instruction_files.h"
#include "db/project_group_memory.h"
#include "db/project_memory.h"
#include "text/whitespace.h"

namespace config_sync::domains::capture_impl {
namespace {

json::Value memory_json(const db::model::ProjectMemoryRecord& m) {
  json::Value v;
  db::model::to_json(v, m);
  return v;
}

// Memory that says nothing is not captured; an entry list, even an empty one, says something.
bool blank_memory(const db::model::ProjectMemoryRecord& m) {
  return text::is_blank(m.content) && !m.entries;
}

}  // namespace

Result<std::vector<PortableEntity>> capture_instructions(ProjectIdentities& ids) {
  state::AppState& st = ids.state();
  std::vector<PortableEntity> out;

  if (auto path = global_instruction_path()) {
    auto text = read_instruction_file(*path);
    if (!text) return fail(std::move(text.error()));
    if (*text) {
      json::Value payload = {{"scope", "global"}, {"content", std::move(**text)}};
      out.push_back(entity("instructions", "instructions:global", "Global instructions",
                           std::move(payload), true, true, false, {}));
    }
  }

  auto groups = ids.groups();
  if (!groups) return fail(std::move(groups.error()));
  for (const auto& g : **groups) {
    if (g.legacy) continue;
    auto logical = ids.group_logical_id(g);
    if (!logical) return fail(std::move(logical.error()));
    auto text = db::project_groups::get_project_group_instructions(st.db, g.id);
    if (!text) return fail(std::move(text.error()));
    if (text::is_blank(*text)) continue;
    json::Value payload = {{"projectGroupLogicalId", *logical},
                           {"projectGroupName", g.name},
                           {"content", std::move(*text)}};
    out.push_back(entity("instructions", "project-group:" + g.id, g.name, std::move(payload), false,
                         true, true, {}));
  }

  auto projects = ids.projects();
  if (!projects) return fail(std::move(projects.error()));
  for (const auto& p : **projects) {
    auto text = read_instruction_file(std::filesystem::path(p.path) / kInstructionFileName);
    if (!text) return fail(std::move(text.error()));
    if (!*text) continue;
    auto scope = ids.scope(p.path);
    if (!scope) return fail(std::move(scope.error()));
    json::Value payload = {{"scope", "project"}, {"content", std::move(**text)}};
    add_scope_fields(payload, *scope, "projectLogicalId");
    out.push_back(entity("instructions", "instructions:project:" + scope->logical_id, p.name,
                         std::move(payload), true, true, true, {}));
  }
  return out;
}

Result<std::vector<PortableEntity>> capture_projects(ProjectIdentities& ids) {
  std::vector<PortableEntity> out;
  auto projects = ids.projects();
  if (!projects) return fail(std::move(projects.error()));
  for (const auto& p : **projects) {
    auto scope = ids.scope(p.path);
    if (!scope) return fail(std::move(scope.error()));
    if (scope->group_logical_id) continue;  // its group's entity lists it among the roots
    json::Value payload = {
        {"logicalId", scope->logical_id}, {"name", p.name}, {"pinned", p.pinned}};
    out.push_back(entity("projects", "project:" + scope->logical_id, p.name, std::move(payload),
                         true, false, true, {}));
  }

  auto groups = ids.groups();
  if (!groups) return fail(std::move(groups.error()));
  for (const auto& g : **groups) {
    if (g.legacy) continue;
    auto scope = ids.scope(g.primary_path);
    if (!scope) return fail(std::move(scope.error()));
    std::string logical;
    if (scope->group_logical_id) {
      logical = *scope->group_logical_id;
    } else {
      auto made = ids.group_logical_id(g);
      if (!made) return fail(std::move(made.error()));
      logical = std::move(*made);
    }
    json::Value roots = json::Value::array();
    for (const auto& r : g.roots) roots.push_back({{"name", r.name}, {"position", r.position}});
    json::Value payload = {{"logicalId", logical},
                           {"name", g.name},
                           {"pinned", g.pinned},
                           {"roots", std::move(roots)}};
    out.push_back(entity("projects", "project-group:" + g.id, g.name, std::move(payload), true,
                         false, true, {}));
  }
  return out;
}

Result<std::vector<PortableEntity>> capture_memory(ProjectIdentities& ids) {
  state::AppState& st = ids.state();
  std::vector<PortableEntity> out;
  auto projects = ids.projects();
  if (!projects) return fail(std::move(projects.error()));
  for (const auto& p : **projects) {
    auto memory = db::repositories::get_project_memory(st.db, p.path);
    if (!memory) return fail(std::move(memory.error()));
    if (blank_memory(*memory)) continue;
    auto scope = ids.scope(p.path);
    if (!scope) return fail(std::move(scope.error()));
    json::Value payload = {{"memory", memory_json(*memory)}};
    add_scope_fields(payload, *scope, "projectLogicalId");
    out.push_back(entity("memory", "memory:" + scope->logical_id, p.name, std::move(payload), false,
                         true, true, {}));
  }

  auto groups = ids.groups();
  if (!groups) return fail(std::move(groups.error()));
  for (const auto& g : **groups) {
    if (g.legacy) continue;
    auto memory = db::project_groups::get_project_group_memory(st.db, g.id);
    if (!memory) return fail(std::move(memory.error()));
    if (blank_memory(*memory)) continue;
    auto logical = ids.group_logical_id(g);
    if (!logical) return fail(std::move(logical.error()));
    json::Value payload = {{"projectGroupLogicalId", *logical},
                           {"projectGroupName", g.name},
                           {"memory", memory_json(*memory)}};
    out.push_back(
        entity("memory", "memory:" + *logical, g.name, std::move(payload), false, true, true, {}));
  }
  return out;
}

}  // namespace config_sync::domains::capture_impl
