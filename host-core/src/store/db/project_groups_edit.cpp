// Changing project groups: create, rename, update (with the conversion of a legacy group into a
// stored one), removing one folder and deleting a group.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/project_common.h"
#include "db/project_groups.h"
#include "db/project_groups_internal.h"
#include "db/project_memory.h"
#include "db/projects.h"
#include "platform/fd.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace db::project_groups {

namespace repo = db::repositories;
using model::Database;
using model::ProjectMemoryEntryRecord;

namespace {

constexpr std::string_view kInvalidName = "project group name is invalid";
constexpr std::string_view kNoFolder = "project group requires at least one folder";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A path holding a NUL byte names no folder (the system would cut it at the NUL).
bool is_existing_directory(const std::string& path) {
  if (!platform::check_path(path)) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

// Turns the given folders into the canonical list of roots, checking each in order. Duplicates
// collapse onto their first occurrence. A folder that is a root of a stored group other than
// `updating_id` is refused; legacy groups are no obstacle.
Result<std::vector<std::string>> admit_folders(Database& db,
                                               const std::vector<std::string>& folders,
                                               std::string_view updating_id) {
  std::vector<std::string> admitted;
  for (const auto& folder : folders) {
    auto canonical = repo::canonical_project_path(folder);
    if (!canonical) return fail_text("project group root path must not be blank");
    if (!is_existing_directory(*canonical)) {
      return fail_text("project group root is not a directory: " + *canonical);
    }
    if (contains(admitted, *canonical)) continue;
    auto owner = project_group_for_path(db, *canonical);
    if (!owner) return fail(std::move(owner.error()));
    if (*owner && !(*owner)->legacy && (*owner)->id != updating_id) {
      return fail_text("folder already belongs to a project group: " + *canonical);
    }
    admitted.push_back(std::move(*canonical));
  }
  return admitted;
}

Status upsert_rows(Database& db, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto id = repo::upsert_project_row(db.conn, path, false);
    if (!id) return fail(std::move(id.error()));
    if (!*id) return fail_text(std::string(db::project_detail::kBlankPath));
  }
  return {};
}

Result<bool> folder_has_sessions(Database& db, const std::string& path) {
  // Prepared afresh: this runs rarely and need not hold a cache slot.
  auto st = db.conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM sessions s JOIN projects p ON p.id = s.project_id "
      "WHERE p.path = ?1)");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(path));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("Query returned no rows");
  return st->get_bool(0);
}

Status rename_project_row(Database& db, const std::string& path, const std::string& name) {
  auto n = db.conn.execute_cached("UPDATE projects SET name = ?1 WHERE path = ?2", name, path);
  if (!n) return fail(std::move(n.error()));
  return {};
}

// The trimmed name, or "project group name is invalid" (rename and update).
Result<std::string> checked_new_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || text::char_count(trimmed) > kMaxNameChars) {
    return fail_text(std::string(kInvalidName));
  }
  return std::string(trimmed);
}

// Group memory of a converted legacy group: every folder's project memory, entry lists taken
// over entry by entry and free text as one entry per folder.
Result<std::vector<ProjectMemoryEntryRecord>> merged_folder_memories(
    Database& db, const std::vector<std::string>& folders) {
  std::vector<ProjectMemoryEntryRecord> merged;
  for (size_t i = 0; i < folders.size(); ++i) {
    auto memory = repo::get_project_memory(db, folders[i]);
    if (!memory) return fail(std::move(memory.error()));
    const std::string prefix = "root-" + std::to_string(i) + "-";
    if (memory->entries) {
      for (const auto& e : *memory->entries) merged.push_back({prefix + e.id, e.title, e.content});
    } else if (!memory->content.empty()) {
      merged.push_back(
          {prefix + "legacy", repo::project_display_name(folders[i]), memory->content});
    }
  }
  return merged;
}

Status delete_group_entries(Database& db, std::string_view id) {
  for (std::string_view ns : {kGroupsNs, kGroupMemoryNs, kGroupInstructionsNs}) {
    if (auto s = db.kv_delete(ns, id); !s) return s;
  }
  return {};
}

}  // namespace

Result<ProjectGroupRecord> create_project_group(Database& db, std::string_view name,
                                                const std::vector<std::string>& folders) {
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail_text("project group name must not be blank");
  if (text::char_count(trimmed) > kMaxNameChars) {
    return fail_text("project group name exceeds 80 characters");
  }
  if (folders.empty()) return fail_text(std::string(kNoFolder));
  auto admitted = admit_folders(db, folders, {});
  if (!admitted) return fail(std::move(admitted.error()));

  const int64_t now = db::now_ms();
  TRY(upsert_rows(db, *admitted));
  ProjectGroupRecord group;
  group.id = text::new_uuid_v4();
  group.name = std::string(trimmed);
  group.primary_path = admitted->front();
  group.roots = detail::roots_from_paths(*admitted);
  group.created_at = now;
  group.updated_at = now;
  group.last_opened_at = now;
  TRY(detail::write_group(db, group));
  return group;
}

Result<ProjectGroupRecord> rename_project_group(Database& db, std::string_view id,
                                                std::string_view name) {
  auto new_name = checked_new_name(name);
  if (!new_name) return fail(std::move(new_name.error()));
  auto group = detail::require_group(db, text::trim(id));
  if (!group) return fail(std::move(group.error()));
  if (group->legacy) {
    if (auto s = rename_project_row(db, group->primary_path, *new_name); !s) {
      return fail(std::move(s.error()));
    }
    group->name = std::move(*new_name);
    return group;
  }
  group->name = std::move(*new_name);
  group->updated_at = db::now_ms();
  TRY(detail::write_group(db, *group));
  return group;
}

Result<ProjectGroupRecord> update_project_group(Database& db, std::string_view id,
                                                std::string_view name,
                                                const std::vector<std::string>& folders) {
  auto new_name = checked_new_name(name);
  if (!new_name) return fail(std::move(new_name.error()));
  auto group = detail::require_group(db, text::trim(id));
  if (!group) return fail(std::move(group.error()));
  auto primary = repo::canonical_project_path(group->primary_path);
  if (!primary) return fail_text("project group primary path is invalid");
  if (folders.empty()) return fail_text(std::string(kNoFolder));
  auto admitted = admit_folders(db, folders, group->id);
  if (!admitted) return fail(std::move(admitted.error()));

  // Folders that leave the group without sessions are remembered as detached, so they do not
  // come back as legacy groups of their own.
  std::vector<std::string> detach;
  for (const auto& root : group->roots) {
    if (contains(*admitted, root.path)) continue;
    auto has_sessions = folder_has_sessions(db, root.path);
    if (!has_sessions) return fail(std::move(has_sessions.error()));
    if (!*has_sessions) detach.push_back(root.path);
  }
  TRY(upsert_rows(db, *admitted));

  if (group->legacy && admitted->size() == 1 && admitted->front() == *primary) {
    if (auto s = rename_project_row(db, admitted->front(), *new_name); !s) {
      return fail(std::move(s.error()));
    }
    group->name = std::move(*new_name);
    return group;
  }

  const bool converting = group->legacy;
  ProjectGroupRecord updated = *group;
  updated.roots = detail::roots_from_paths(*admitted);
  updated.primary_path = admitted->front();
  updated.name = std::move(*new_name);
  for (auto& path : detach) {
    if (!contains(updated.detached_paths, path)) updated.detached_paths.push_back(std::move(path));
  }
  std::erase_if(updated.detached_paths,
                [&](const std::string& path) { return contains(*admitted, path); });
  updated.updated_at = db::now_ms();
  updated.legacy = false;
  if (converting) {
    updated.id = text::new_uuid_v4();
    auto merged = merged_folder_memories(db, *admitted);
    if (!merged) return fail(std::move(merged.error()));
    if (!merged->empty()) {
      auto value = repo::project_memory_entries_value(repo::render_project_memory_entries(*merged),
                                                      *merged, db::now_ms());
      if (auto s = db.kv_set(kGroupMemoryNs, updated.id, value); !s) {
        return fail(std::move(s.error()));
      }
    }
  }
  TRY(detail::write_group(db, updated));
  return updated;
}

Result<std::optional<ProjectGroupRecord>> remove_project_from_group(Database& db,
                                                                    std::string_view id,
                                                                    std::string_view path) {
  auto group = detail::require_group(db, text::trim(id));
  if (!group) return fail(std::move(group.error()));
  auto is_removed = [&](const ProjectGroupRoot& r) { return r.path == path; };
  if (group->legacy || std::none_of(group->roots.begin(), group->roots.end(), is_removed)) {
    return std::optional<ProjectGroupRecord>(std::move(*group));
  }
  std::vector<std::string> remaining;
  for (const auto& root : group->roots) {
    if (!is_removed(root)) remaining.push_back(root.path);
  }
  if (remaining.empty()) {
    TRY(delete_group_entries(db, group->id));
    return std::optional<ProjectGroupRecord>();
  }
  // The primary folder stays first unless it is the one removed; then the next one takes over.
  // `remaining` keeps root order, so in both cases its order is already the new order.
  group->roots = detail::roots_from_paths(remaining);
  group->primary_path = remaining.front();
  group->updated_at = db::now_ms();
  TRY(detail::write_group(db, *group));
  return std::optional<ProjectGroupRecord>(std::move(*group));
}

Status delete_project_group_record(Database& db, std::string_view id) {
  return delete_group_entries(db, id);
}

}  // namespace db::project_groups
