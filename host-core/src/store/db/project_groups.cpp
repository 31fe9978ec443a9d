// Project group records: JSON forms, the stored-record reader, the listing (stored groups plus
// legacy one-folder groups) and the lookups built on it.
#include "db/project_groups.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "db/project_groups_internal.h"
#include "db/projects.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace db::model {

void to_json(nlohmann::json& j, const ProjectGroupRoot& r) {
  j = nlohmann::json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  j["position"] = r.position;
}

void to_json(nlohmann::json& j, const ProjectGroupRecord& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["primaryPath"] = r.primary_path;
  nlohmann::json roots = nlohmann::json::array();
  for (const auto& root : r.roots) roots.push_back(root);
  j["roots"] = std::move(roots);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["pinned"] = r.pinned;
  j["lastOpenedAt"] = r.last_opened_at;
  j["legacy"] = r.legacy;
  j["detachedPaths"] = r.detached_paths;
}

void to_json(nlohmann::json& j, const ProjectGroupContextRecord& r) {
  j = nlohmann::json::object();
  j["groupId"] = r.group_id;
  nlohmann::json roots = nlohmann::json::array();
  for (const auto& root : r.roots) roots.push_back(root);
  j["roots"] = std::move(roots);
  j["instructions"] = r.instructions;
  j["memory"] = r.memory;
}

// Field lists of the strict reader for stored records (found by argument-dependent lookup).
const json::RecordFields<ProjectGroupRoot>& json_record_fields(const ProjectGroupRoot*) {
  static const json::RecordFields<ProjectGroupRoot> record_fields(
      "ProjectGroupRoot", {json::required("path", &ProjectGroupRoot::path),
                           json::required("name", &ProjectGroupRoot::name),
                           json::required("position", &ProjectGroupRoot::position)});
  return record_fields;
}

const json::RecordFields<ProjectGroupRecord>& json_record_fields(const ProjectGroupRecord*) {
  static const json::RecordFields<ProjectGroupRecord> record_fields(
      "ProjectGroupRecord",
      {json::required("id", &ProjectGroupRecord::id),
       json::required("name", &ProjectGroupRecord::name),
       json::required("primaryPath", &ProjectGroupRecord::primary_path),
       json::required("roots", &ProjectGroupRecord::roots),
       json::required("createdAt", &ProjectGroupRecord::created_at),
       json::required("updatedAt", &ProjectGroupRecord::updated_at),
       json::required("pinned", &ProjectGroupRecord::pinned),
       json::required("lastOpenedAt", &ProjectGroupRecord::last_opened_at),
       json::defaulted("legacy", &ProjectGroupRecord::legacy),
       json::defaulted("detachedPaths", &ProjectGroupRecord::detached_paths)});
  return record_fields;
}

}  // namespace db::model

namespace db::project_groups {

Result<ProjectGroupRecord> group_from_value(std::string_view value_json) {
  auto group = json::read_record<ProjectGroupRecord>(value_json);
  if (!group) return group;
  if (text::trim(group->id).empty() || text::trim(group->name).empty()) {
    return fail_text("project group record is missing an id or name");
  }
  if (group->roots.empty() || text::trim(group->primary_path).empty()) {
    return fail_text("project group record must contain a primary root");
  }
  if (group->roots.front().path != group->primary_path) {
    return fail_text("project group primary root must be first");
  }
  return group;
}

namespace detail {

std::vector<ProjectGroupRoot> roots_from_paths(const std::vector<std::string>& paths) {
  std::vector<ProjectGroupRoot> roots;
  roots.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    roots.push_back(
        {paths[i], db::repositories::project_display_name(paths[i]), static_cast<int64_t>(i)});
  }
  return roots;
}

Result<ProjectGroupRecord> require_group(db::model::Database& db, std::string_view id) {
  auto group = group_by_id(db, id);
  if (!group) return fail(std::move(group.error()));
  if (!*group) return fail_text(std::string(kNotFound));
  return std::move(**group);
}

Status write_group(db::model::Database& db, const ProjectGroupRecord& group) {
  return db.kv_set(kGroupsNs, group.id, nlohmann::json(group));
}

}  // namespace detail

namespace {

ProjectGroupRecord legacy_group(const db::model::ProjectRecord& row) {
  ProjectGroupRecord g;
  g.id = std::string(kLegacyIdPrefix) + row.path;
  g.name = row.name;
  g.primary_path = row.path;
  g.roots.push_back({row.path, row.name, 0});
  g.created_at = row.created_at;
  g.updated_at = row.last_opened_at;
  g.pinned = row.pinned;
  g.last_opened_at = row.last_opened_at;
  g.legacy = true;
  return g;
}

Result<std::vector<ProjectGroupRecord>> read_stored_groups(db::Connection& conn) {
  auto st = conn.prepare_cached("SELECT value_json FROM kv WHERE ns = ?1 ORDER BY key");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(kGroupsNs));
  std::vector<ProjectGroupRecord> groups;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto text = st->get_text(0);
    if (!text) return fail(std::move(text.error()));
    auto group = group_from_value(*text);
    if (!group) return fail(std::move(group.error()));
    groups.push_back(std::move(*group));
  }
  return groups;
}

}  // namespace

namespace repo = db::repositories;
using model::Database;

Result<std::vector<ProjectGroupRecord>> list_project_groups(Database& db) {
  auto projects = repo::list_projects(db);
  if (!projects) return fail(std::move(projects.error()));
  auto groups = read_stored_groups(db.conn);
  if (!groups) return fail(std::move(groups.error()));

  // Folders that belong to a stored group, as roots or as detached paths, are not listed again.
  std::set<std::string> grouped;
  for (const auto& g : *groups) {
    for (const auto& root : g.roots) {
      auto canonical = db::repositories::canonical_project_path(root.path);
      if (!canonical) return fail_text("project group root path must not be blank");
      grouped.insert(std::move(*canonical));
    }
    for (const auto& path : g.detached_paths) {
      if (auto canonical = db::repositories::canonical_project_path(path)) {
        grouped.insert(std::move(*canonical));
      }
    }
  }
  std::vector<ProjectGroupRecord> listed = std::move(*groups);
  for (const auto& row : *projects) {
    if (!grouped.contains(row.path)) listed.push_back(legacy_group(row));
  }

  struct Keyed {
    std::string lower_name;
    ProjectGroupRecord group;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(listed.size());
  for (auto& g : listed) {
    std::string lower = text::to_lower(g.name);
    keyed.push_back({std::move(lower), std::move(g)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group.pinned != b.group.pinned) return a.group.pinned;
    if (a.group.last_opened_at != b.group.last_opened_at) {
      return a.group.last_opened_at > b.group.last_opened_at;
    }
    return a.lower_name < b.lower_name;  // byte order; a prefix sorts first
  });
  std::vector<ProjectGroupRecord> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.group));
  return out;
}

Result<std::optional<ProjectGroupRecord>> group_by_id(Database& db, std::string_view id) {
  auto groups = list_project_groups(db);
  if (!groups) return fail(std::move(groups.error()));
  for (auto& g : *groups) {
    if (g.id == id) return std::optional<ProjectGroupRecord>(std::move(g));
  }
  return std::optional<ProjectGroupRecord>();
}

Result<std::optional<ProjectGroupRecord>> project_group_for_path(Database& db,
                                                                 std::string_view path) {
  auto canonical = db::repositories::canonical_project_path(path);
  if (!canonical) return std::optional<ProjectGroupRecord>();
  auto groups = list_project_groups(db);
  if (!groups) return fail(std::move(groups.error()));
  for (auto& g : *groups) {
    for (const auto& root : g.roots) {
      if (root.path == *canonical) return std::optional<ProjectGroupRecord>(std::move(g));
    }
  }
  return std::optional<ProjectGroupRecord>();
}

Result<std::optional<ProjectGroupRecord>> stored_project_group_for_path(Database& db,
                                                                        std::string_view path) {
  auto group = project_group_for_path(db, path);
  if (group && *group && (*group)->legacy) return std::optional<ProjectGroupRecord>();
  return group;
}

}  // namespace db::project_groups
