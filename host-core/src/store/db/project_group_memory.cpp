// Group memory, group instructions and the group context a folder sees.
#include "db/project_group_memory.h"

#include <nlohmann/json.hpp>

#include "db/project_common.h"
#include "db/project_groups_internal.h"
#include "db/projects.h"
#include "timestamps.h"

namespace db::project_groups {

namespace repo = db::repositories;
using model::Database;
using model::ProjectMemoryRecord;

Result<ProjectMemoryRecord> get_project_group_memory(Database& db, std::string_view id) {
  auto group = detail::require_group(db, id);
  if (!group) return fail(std::move(group.error()));
  // A legacy group's memory is its folder's project memory.
  if (group->legacy) return repo::get_project_memory(db, group->primary_path);
  auto value = db.kv_get(kGroupMemoryNs, group->id);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return ProjectMemoryRecord{};
  return repo::project_memory_from_value(**value);
}

Result<ProjectMemoryRecord> set_project_group_memory(Database& db, std::string_view id,
                                                     const nlohmann::json& entries) {
  auto group = detail::require_group(db, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return repo::set_project_memory_entries(db, group->primary_path, entries);
  auto normal = repo::normalize_project_memory_entries(entries);
  if (!normal) return fail(std::move(normal.error()));
  std::string content = repo::render_project_memory_entries(*normal);
  if (content.size() > repo::kProjectMemoryMaxBytes) {
    return fail_text(std::string(db::project_detail::kMemoryTooLarge));
  }
  const int64_t now = db::now_ms();
  auto value = repo::project_memory_entries_value(content, *normal, now);
  if (auto s = db.kv_set(kGroupMemoryNs, group->id, value); !s) {
    return fail(std::move(s.error()));
  }
  return ProjectMemoryRecord{std::move(content), std::move(*normal), now};
}

Result<std::string> get_project_group_instructions(Database& db, std::string_view id) {
  auto group = detail::require_group(db, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return std::string();
  auto value = db.kv_get(kGroupInstructionsNs, group->id);
  if (!value) return fail(std::move(value.error()));
  if (!*value || !(*value)->is_object()) return std::string();
  auto it = (*value)->find("content");
  if (it == (*value)->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Result<std::string> set_project_group_instructions(Database& db, std::string_view id,
                                                   std::string_view content) {
  auto group = detail::require_group(db, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return fail_text("legacy project groups use folder instructions");
  if (content.size() > kMaxInstructionsBytes) {
    return fail_text("project instructions exceed 32768 bytes");
  }
  nlohmann::json value{{"content", content}, {"updatedAt", db::now_ms()}};
  if (auto s = db.kv_set(kGroupInstructionsNs, group->id, value); !s) {
    return fail(std::move(s.error()));
  }
  return std::string(content);
}

Result<std::optional<ProjectGroupContextRecord>> project_group_context_for_path(
    Database& db, std::string_view path) {
  auto group = project_group_for_path(db, path);
  if (!group) return fail(std::move(group.error()));
  if (!*group || (*group)->legacy) return std::optional<ProjectGroupContextRecord>();
  auto instructions = get_project_group_instructions(db, (*group)->id);
  if (!instructions) return fail(std::move(instructions.error()));
  auto memory = get_project_group_memory(db, (*group)->id);
  if (!memory) return fail(std::move(memory.error()));
  return std::optional<ProjectGroupContextRecord>(ProjectGroupContextRecord{
      (*group)->id, std::move((*group)->roots), std::move(*instructions), std::move(*memory)});
}

}  // namespace db::project_groups
