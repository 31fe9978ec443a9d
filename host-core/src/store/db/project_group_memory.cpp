// Group memory, group instructions and the group context a folder sees.
#include <nlohmann/json.hpp>

#include "db/model.h"
#include "db/project_common.h"
#include "db/project_groups.h"
#include "db/project_groups_internal.h"
#include "db/repositories.h"
#include "timestamps.h"

namespace db::model {

namespace {

namespace pg = db::project_groups;
namespace repo = db::repositories;

}  // namespace

Result<ProjectMemoryRecord> Database::get_project_group_memory(std::string_view id) {
  auto group = pg::detail::require_group(*this, id);
  if (!group) return fail(std::move(group.error()));
  // A legacy group's memory is its folder's project memory.
  if (group->legacy) return get_project_memory(group->primary_path);
  auto value = kv_get(pg::kGroupMemoryNs, group->id);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return ProjectMemoryRecord{};
  return repo::project_memory_from_value(**value);
}

Result<ProjectMemoryRecord> Database::set_project_group_memory(std::string_view id,
                                                               const nlohmann::json& entries) {
  auto group = pg::detail::require_group(*this, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return set_project_memory_entries(group->primary_path, entries);
  auto normal = repo::normalize_project_memory_entries(entries);
  if (!normal) return fail(std::move(normal.error()));
  std::string content = repo::render_project_memory_entries(*normal);
  if (content.size() > repo::kProjectMemoryMaxBytes) {
    return fail_text(std::string(db::project_detail::kMemoryTooLarge));
  }
  const int64_t now = db::now_ms();
  auto value = repo::project_memory_entries_value(content, *normal, now);
  if (auto s = kv_set(pg::kGroupMemoryNs, group->id, value); !s) {
    return fail(std::move(s.error()));
  }
  return ProjectMemoryRecord{std::move(content), std::move(*normal), now};
}

Result<std::string> Database::get_project_group_instructions(std::string_view id) {
  auto group = pg::detail::require_group(*this, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return std::string();
  auto value = kv_get(pg::kGroupInstructionsNs, group->id);
  if (!value) return fail(std::move(value.error()));
  if (!*value || !(*value)->is_object()) return std::string();
  auto it = (*value)->find("content");
  if (it == (*value)->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Result<std::string> Database::set_project_group_instructions(std::string_view id,
                                                             std::string_view content) {
  auto group = pg::detail::require_group(*this, id);
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) return fail_text("legacy project groups use folder instructions");
  if (content.size() > pg::kMaxInstructionsBytes) {
    return fail_text("project instructions exceed 32768 bytes");
  }
  nlohmann::json value{{"content", content}, {"updatedAt", db::now_ms()}};
  if (auto s = kv_set(pg::kGroupInstructionsNs, group->id, value); !s) {
    return fail(std::move(s.error()));
  }
  return std::string(content);
}

Result<std::optional<ProjectGroupContextRecord>> Database::project_group_context_for_path(
    std::string_view path) {
  auto group = project_group_for_path(path);
  if (!group) return fail(std::move(group.error()));
  if (!*group || (*group)->legacy) return std::optional<ProjectGroupContextRecord>();
  auto instructions = get_project_group_instructions((*group)->id);
  if (!instructions) return fail(std::move(instructions.error()));
  auto memory = get_project_group_memory((*group)->id);
  if (!memory) return fail(std::move(memory.error()));
  return std::optional<ProjectGroupContextRecord>(ProjectGroupContextRecord{
      (*group)->id, std::move((*group)->roots), std::move(*instructions), std::move(*memory)});
}

}  // namespace db::model
