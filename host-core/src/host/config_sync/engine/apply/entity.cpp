#include "config_sync/engine/apply/entity.h"

#include <filesystem>
#include <system_error>

#include "providers/repository.h"
#include "text/utf8.h"

namespace config_sync::engine::apply {
namespace {

bool is_directory(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

Status all_available(const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (!is_directory(f))
      return fail("CONFIG_SYNC_MAPPING_REQUIRED", "mapped project folder is unavailable");
  return {};
}

}  // namespace

Status apply_entity(state::AppState& st, StoredConfig& config, const PendingBundle& bundle,
                    const domains::PortableEntity& e) {
  const std::string& d = e.domain;
  if (d == "projects") return apply_project(st, config, e);
  if (d == "memory") return apply_memory(st, config, e);
  if (d == "instructions") return apply_instructions(st, config, e);
  if (d == "application") return apply_application(st, e);
  if (d == "providers") return apply_provider(st, e);
  if (d == "mcp") return apply_mcp(st, config, e);
  if (d == "skills") return apply_skill(st, config, bundle.resources, e);
  if (d == "subagents") return apply_subagent(st, bundle.resources, e);
  if (d == "automation") return apply_task(st, config, e);
  if (d == "plugins") return apply_plugin(config, e);
  return fail("CONFIG_SYNC_UNSUPPORTED", "unsupported portable domain " + d);
}

Result<std::optional<std::vector<std::string>>> mapped_project_paths(const StoredConfig& config,
                                                                     const json::Value& payload) {
  using Paths = std::optional<std::vector<std::string>>;
  std::vector<std::string> candidates;
  if (payload.is_object()) {
    for (const char* member :
         {"projectGroupLogicalId", "projectLogicalId", "workspaceProjectLogicalId", "logicalId"}) {
      auto it = payload.find(member);
      if (it != payload.end() && it->is_string()) candidates.push_back(it->get<std::string>());
    }
  }
  if (candidates.empty()) return Paths();
  for (const auto& id : candidates) {
    auto it = config.project_group_mappings.find(id);
    if (it == config.project_group_mappings.end()) continue;
    if (it->second.empty())
      return fail("CONFIG_SYNC_MAPPING_REQUIRED", "project folder is not mapped");
    TRY(all_available(it->second));
    return Paths(it->second);
  }
  for (const auto& id : candidates) {
    auto it = config.project_mappings.find(id);
    if (it == config.project_mappings.end()) continue;
    TRY(all_available({it->second}));
    return Paths(std::vector<std::string>{it->second});
  }
  return fail("CONFIG_SYNC_MAPPING_REQUIRED", "project folder is not mapped");
}

Result<std::optional<std::string>> mapped_project_path(const StoredConfig& config,
                                                       const json::Value& payload) {
  auto paths = mapped_project_paths(config, payload);
  if (!paths) return fail(std::move(paths.error()));
  if (!*paths) return std::optional<std::string>();
  const std::vector<std::string>& folders = **paths;
  if (payload.is_object()) {
    auto it = payload.find("projectRootPosition");
    if (it != payload.end() && it->is_number_integer() &&
        (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
      const uint64_t position = it->get<uint64_t>();
      if (position >= folders.size())
        return fail("CONFIG_SYNC_MAPPING_REQUIRED", "project root mapping is incomplete");
      return std::optional<std::string>(folders[position]);
    }
  }
  return std::optional<std::string>(folders.front());
}

Result<std::string> required_resource(const Resources& resources,
                                      const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return fail("CONFIG_SYNC_INVALID", "portable entity has no resource");
  auto it = resources.find(resource_ids.front());
  if (it == resources.end()) return fail("CONFIG_SYNC_REMOTE", "portable resource is missing");
  std::string text(it->second.begin(), it->second.end());
  if (!text::is_valid_utf8(text))
    return fail(err("invalid UTF-8 in resource bytes").context("portable resource is not UTF-8"));
  return text;
}

Status require_provider_reference(state::AppState& st, const json::Value& value,
                                  std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find("providerId");
  if (it == value.end() || !it->is_string()) return {};
  const std::string id = it->get<std::string>();
  auto found = providers::repository::get_provider(st.db, st.secrets, id);
  if (!found) return fail(std::move(found.error()));
  if (!*found)
    return fail("CONFIG_SYNC_DEPENDENCY", std::string(name) + " references missing provider " + id);
  return {};
}

}  // namespace config_sync::engine::apply
