// Writers of the host-owned domains: projects and project groups, memory, instructions and the
// application settings.
#include <filesystem>

#include "config_sync/capture/capture.h"
#include "config_sync/capture/instruction_files.h"
#include "config_sync/capture/payload.h"
#include "config_sync/engine/apply/entity.h"
#include "db/project_group_memory.h"
#include "db/project_groups.h"
#include "db/project_memory.h"
#include "db/projects.h"
#include "providers/repository.h"

namespace config_sync::engine::apply {
namespace {

namespace ci = domains::capture_impl;
namespace pg = db::project_groups;

const json::Value* member_of(const json::Value& payload, std::string_view member) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(member);
  return it != payload.end() ? &*it : nullptr;
}

std::string group_name(const json::Value& payload, std::string_view member) {
  const std::string* name = ci::text_member(payload, member);
  return name ? *name : std::string("Imported project");
}

Result<std::vector<std::string>> require_paths(const StoredConfig& config,
                                               const json::Value& payload,
                                               std::string_view missing) {
  auto paths = mapped_project_paths(config, payload);
  if (!paths) return fail(std::move(paths.error()));
  if (!*paths) return fail("CONFIG_SYNC_MAPPING_REQUIRED", missing);
  return std::move(**paths);
}

Result<std::string> require_path(const StoredConfig& config, const json::Value& payload,
                                 std::string_view missing) {
  auto path = mapped_project_path(config, payload);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return fail("CONFIG_SYNC_MAPPING_REQUIRED", missing);
  return std::move(**path);
}

}  // namespace

Status apply_project(state::AppState& st, const StoredConfig& config,
                     const domains::PortableEntity& e) {
  auto paths = require_paths(config, e.payload, "project folder is not mapped");
  if (!paths) return fail(std::move(paths.error()));
  const std::string* logical = ci::text_member(e.payload, "logicalId");
  const json::Value* roots = member_of(e.payload, "roots");
  const bool group = (logical && logical->size() >= 14 && logical->starts_with("project-group:")) ||
                     (roots && roots->is_array() && roots->size() >= 2) || paths->size() > 1;
  if (!group) {
    // Projects are never removed by synchronisation: a deletion elsewhere leaves the row here.
    if (e.deleted) return {};
    return as_status(db::repositories::ensure_project(st.db, paths->front(), false));
  }
  auto found = pg::project_group_for_path(st.db, paths->front());
  if (!found) return fail(std::move(found.error()));
  if (e.deleted) {
    if (*found && !(*found)->legacy) return pg::delete_project_group_record(st.db, (*found)->id);
    return {};
  }
  const std::string name = group_name(e.payload, "name");
  if (!*found || (*found)->legacy) return as_status(pg::create_project_group(st.db, name, *paths));
  return as_status(pg::update_project_group(st.db, (*found)->id, name, *paths));
}

Status apply_memory(state::AppState& st, const StoredConfig& config,
                    const domains::PortableEntity& e) {
  constexpr std::string_view kNeedsFolder = "project memory needs a local folder";
  auto paths = require_paths(config, e.payload, kNeedsFolder);
  if (!paths) return fail(std::move(paths.error()));
  const json::Value* memory = member_of(e.payload, "memory");
  const json::Value* entries = memory && memory->is_object() && memory->contains("entries")
                                   ? &memory->at("entries")
                                   : nullptr;
  auto content = [&] {
    const std::string* c = memory ? ci::text_member(*memory, "content") : nullptr;
    return c ? *c : std::string();
  };

  if (ci::text_member(e.payload, "projectGroupLogicalId") &&
      !member_of(e.payload, "projectRootPosition")) {
    auto stored = pg::stored_project_group_for_path(st.db, paths->front());
    if (!stored) return fail(std::move(stored.error()));
    std::string group_id;
    if (*stored) {
      group_id = (*stored)->id;
    } else if (e.deleted) {
      // A legacy group keeps its memory in its primary folder.
      auto any = pg::project_group_for_path(st.db, paths->front());
      if (!any) return fail(std::move(any.error()));
      if (*any) return db::repositories::delete_project_memory(st.db, (*any)->primary_path);
      return {};
    } else {
      auto made =
          pg::create_project_group(st.db, group_name(e.payload, "projectGroupName"), *paths);
      if (!made) return fail(std::move(made.error()));
      group_id = made->id;
    }
    if (e.deleted)
      return as_status(pg::set_project_group_memory(st.db, group_id, json::Value::array()));
    if (!memory) return {};
    if (entries) return as_status(pg::set_project_group_memory(st.db, group_id, *entries));
    json::Value one = json::Value::array();
    one.push_back(
        {{"id", "imported-content"}, {"title", "Imported memory"}, {"content", content()}});
    return as_status(pg::set_project_group_memory(st.db, group_id, one));
  }

  auto folder = require_path(config, e.payload, kNeedsFolder);
  if (!folder) return fail(std::move(folder.error()));
  if (e.deleted) return db::repositories::delete_project_memory(st.db, *folder);
  if (!memory) return {};
  if (entries)
    return as_status(db::repositories::set_project_memory_entries(st.db, *folder, *entries));
  return as_status(db::repositories::set_project_memory(st.db, *folder, content()));
}

Status apply_instructions(state::AppState& st, const StoredConfig& config,
                          const domains::PortableEntity& e) {
  const std::string* scope = ci::text_member(e.payload, "scope");
  const std::string* content = ci::text_member(e.payload, "content");
  if (scope && *scope == "global") {
    auto path = ci::global_instruction_path_for_sync();
    if (!path) return fail(std::move(path.error()));
    if (e.deleted) return ci::remove_instruction_file(*path);
    if (!content) return fail("CONFIG_SYNC_INVALID", "global instructions are missing");
    return ci::write_instruction_file(*path, *content);
  }
  if (scope && *scope == "project") {
    auto folder = require_path(config, e.payload, "project instructions need a local folder");
    if (!folder) return fail(std::move(folder.error()));
    const std::filesystem::path file = std::filesystem::path(*folder) / ci::kInstructionFileName;
    if (e.deleted) return ci::remove_instruction_file(file);
    if (!content) return fail("CONFIG_SYNC_INVALID", "project instructions are missing");
    return ci::write_instruction_file(file, *content);
  }
  if (scope) return fail("CONFIG_SYNC_INVALID", "unsupported instruction scope");

  auto paths = require_paths(config, e.payload, "project instructions need a group");
  if (!paths) return fail(std::move(paths.error()));
  auto found = pg::project_group_for_path(st.db, paths->front());
  if (!found) return fail(std::move(found.error()));
  std::string group_id;
  if (*found) {
    group_id = (*found)->id;
  } else {
    auto made = pg::create_project_group(st.db, group_name(e.payload, "projectGroupName"), *paths);
    if (!made) return fail(std::move(made.error()));
    group_id = made->id;
  }
  const std::string text = !e.deleted && content ? *content : std::string();
  return as_status(pg::set_project_group_instructions(st.db, group_id, text));
}

Status apply_application(state::AppState& st, const domains::PortableEntity& e) {
  const json::Value& payload = e.payload;
  // Every provider the settings name must exist before anything is written.
  for (const char* key : {"defaultProviderId", "promptEnhancementProviderId"}) {
    const std::string* id = ci::text_member(payload, key);
    if (!id) continue;
    auto found = providers::repository::get_provider(st.db, st.secrets, *id);
    if (!found) return fail(std::move(found.error()));
    if (!*found)
      return fail("CONFIG_SYNC_DEPENDENCY",
                  std::string(key) + " references missing provider " + *id);
  }
  if (const json::Value* media = member_of(payload, "media"); media && media->is_object()) {
    for (const auto& [k, v] : media->items()) {
      if (!v.is_object()) continue;
      for (const char* which : {"model", "fallback"}) {
        auto it = v.find(which);
        if (it == v.end()) continue;
        if (auto s = require_provider_reference(st, *it, "media." + k + "." + which); !s) return s;
      }
    }
  }
  if (const json::Value* speech = member_of(payload, "speech"); speech && speech->is_object()) {
    for (const auto& [k, v] : speech->items())
      if (auto s = require_provider_reference(st, v, "speech." + k); !s) return s;
  }

  auto stored = st.db.get_setting("app");
  if (!stored) return fail(std::move(stored.error()));
  json::Value settings = *stored ? std::move(**stored) : json::Value::object();
  if (settings.is_object() && payload.is_object()) {
    // Only the portable keys are replaced: settings that stay on the device (proxy, policy,
    // permission modes, ...) are never taken from another device, whatever its payload holds.
    for (std::string_view k : ci::kPortableApplicationKeys) {
      auto it = payload.find(k);
      if (it == payload.end())
        settings.erase(std::string(k));
      else
        settings[std::string(k)] = *it;
    }
  }
  return st.db.set_setting("app", settings);
}

}  // namespace config_sync::engine::apply
