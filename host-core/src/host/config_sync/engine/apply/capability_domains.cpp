// Writers of the capability domains: providers, MCP servers, skills, subagents, scheduled tasks
// and plug-in intents.
#include "capabilities/levels.h"
#include "config_sync/capture/payload.h"
#include "config_sync/engine/apply/entity.h"
#include "db/providers.h"
#include "providers/records.h"
#include "providers/repository.h"
#include "providers/validation.h"
#include "scheduled/tasks.h"
#include "timestamps.h"

namespace config_sync::engine::apply {
namespace {

// The owner id: the payload's `id` text, else the entity id after `prefix` (which must leave
// at least one character).
std::optional<std::string> owner_id(const domains::PortableEntity& e, std::string_view prefix) {
  if (const std::string* id = domains::capture_impl::text_member(e.payload, "id")) return *id;
  if (e.entity_id.size() > prefix.size() && e.entity_id.starts_with(prefix))
    return e.entity_id.substr(prefix.size());
  return std::nullopt;
}

std::optional<agent_capabilities::CapabilityLevel> level_of(const std::optional<std::string>& t) {
  if (t && *t == "global") return agent_capabilities::CapabilityLevel::kGlobal;
  if (t && *t == "project") return agent_capabilities::CapabilityLevel::kProject;
  return std::nullopt;
}

}  // namespace

Status apply_provider(state::AppState& st, const domains::PortableEntity& e) {
  auto id = owner_id(e, "provider:");
  if (!id) return fail("CONFIG_SYNC_INVALID", "provider entity id is invalid");
  if (e.deleted) return as_status(providers::repository::delete_provider(st.db, st.secrets, *id));

  json::Value payload = e.payload;
  std::optional<std::string> key;
  if (const std::string* k = domains::capture_impl::text_member(payload, "portableApiKey"))
    key = *k;
  if (payload.is_object()) {
    payload.erase("portableApiKey");
    payload["id"] = *id;
    if (key) payload["secretValue"] = *key;
    auto headers = payload.find("headers");
    if (headers != payload.end() && headers->is_object()) {
      providers::model::HeaderMap texts;
      for (const auto& [name, value] : headers->items())
        if (value.is_string()) texts.emplace(name, value.get<std::string>());
      if (!texts.empty()) {
        const providers::model::HeaderMap kept = providers::validation::storable_headers(texts);
        if (kept.empty()) {
          payload.erase("headers");
        } else {
          json::Value h = json::Value::object();
          for (const auto& [name, value] : kept) h[name] = value;
          *headers = std::move(h);
        }
      }
    }
  }

  auto exists = providers::repository::provider_exists(st.db, *id);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) {
    auto input = providers::model::read_provider_update_input(payload);
    if (!input) return fail(std::move(input.error()));
    // A provider that went between the look-up and the update counts as written.
    return as_status(providers::repository::update_provider(st.db, st.secrets, *input));
  }
  auto input = providers::model::read_provider_create_input(payload);
  if (!input) return fail(std::move(input.error()));
  auto made = providers::repository::create_provider_with_id(st.db, st.secrets, *id, *input);
  if (!made) return fail(std::move(made.error()));
  if (e.secret_bearing && !key) {
    // Its key did not travel: it would fail every request until the user gives one here.
    db::providers::ProviderRowChange off;
    off.enabled = false;
    off.now_ms = db::now_ms();
    return as_status(db::providers::update_row(st.db, *id, off));
  }
  return {};
}

Status apply_mcp(state::AppState& st, const StoredConfig& config,
                 const domains::PortableEntity& e) {
  json::Value payload = e.payload;
  auto folder = mapped_project_path(config, payload);
  if (!folder) return fail(std::move(folder.error()));
  if (*folder && payload.is_object()) {
    payload.erase("projectLogicalId");
    payload["projectPath"] = **folder;
    payload["level"] = "project";
  }
  auto input = mcp_servers::read_server_input(payload);
  if (!input) return fail(std::move(input.error()));
  // Its secret environment and headers did not travel: left on, it would start without them.
  if (e.secret_bearing && !input->env && !input->headers) input->enabled = false;
  if (e.deleted)
    return as_status(st.mcp_servers.remove(input->id, level_of(input->level), input->project_path));
  return as_status(st.mcp_servers.upsert(*input));
}

Status apply_skill(state::AppState& st, const StoredConfig& config, const Resources& resources,
                   const domains::PortableEntity& e) {
  auto input = user_skills::read_skill_input(e.payload);
  if (!input) return fail(std::move(input.error()));
  auto folder = mapped_project_path(config, e.payload);
  if (!folder) return fail(std::move(folder.error()));
  if (*folder) {
    input->project_path = **folder;
    input->level = "project";
  }
  if (!e.deleted) {
    auto body = required_resource(resources, e.resource_ids);
    if (!body) return fail(std::move(body.error()));
    input->body = std::move(*body);
  }
  std::vector<user_skills::PackageEntry> files;
  if (e.payload.is_object()) {
    auto listed = e.payload.find("packageFiles");
    if (listed != e.payload.end() && listed->is_array()) {
      for (const auto& f : *listed) {
        const std::string* path = domains::capture_impl::text_member(f, "path");
        if (!path) return fail("CONFIG_SYNC_INVALID", "skill package path is missing");
        const std::string* id = domains::capture_impl::text_member(f, "resourceId");
        if (!id) return fail("CONFIG_SYNC_INVALID", "skill package resource is missing");
        auto bytes = resources.find(*id);
        if (bytes == resources.end())
          return fail("CONFIG_SYNC_REMOTE", "skill package resource is missing");
        files.push_back({*path, std::string(bytes->second.begin(), bytes->second.end())});
      }
    }
  }
  if (!files.empty()) input->shape = "dir";
  const std::string id = input->id.value_or("");
  const auto level = level_of(input->level);

  if (e.deleted) {
    if (id.empty()) return {};
    return as_status(st.skills.remove(id, level, input->project_path));
  }
  auto updated = st.skills.update(id, *input);
  if (!updated) return fail(std::move(updated.error()));
  if (!*updated) {
    auto created = st.skills.create(*input);
    if (!created) return fail(std::move(created.error()));
  }
  const auto write_level = level == agent_capabilities::CapabilityLevel::kProject
                               ? agent_capabilities::CapabilityLevel::kProject
                               : agent_capabilities::CapabilityLevel::kGlobal;
  return st.skills.write_package_files(id, write_level, input->project_path, files);
}

Status apply_subagent(state::AppState& st, const Resources& resources,
                      const domains::PortableEntity& e) {
  auto input = user_subagents::read_subagent_input(e.payload);
  if (!input) return fail(std::move(input.error()));
  const std::string id = input->id.value_or("");
  if (e.deleted) return as_status(st.subagents.remove(id));
  auto body = required_resource(resources, e.resource_ids);
  if (!body) return fail(std::move(body.error()));
  input->body = std::move(*body);
  auto updated = st.subagents.update(id, *input);
  if (!updated) return fail(std::move(updated.error()));
  if (*updated) return {};
  return as_status(st.subagents.create(*input));
}

Status apply_task(state::AppState& st, const StoredConfig& config,
                  const domains::PortableEntity& e) {
  json::Value payload = e.payload;
  auto folder = mapped_project_path(config, payload);
  if (!folder) return fail(std::move(folder.error()));
  if (*folder && payload.is_object()) {
    payload.erase("workspaceProjectLogicalId");
    payload["workspacePath"] = **folder;
  }
  std::string id;
  if (const std::string* own = domains::capture_impl::text_member(payload, "id"))
    id = *own;
  else if (e.entity_id.size() > 11 && e.entity_id.starts_with("automation:"))
    id = e.entity_id.substr(11);
  else
    id = e.entity_id;

  if (e.deleted) return as_status(scheduled::delete_task(st.db, id));
  auto existing = scheduled::get_task(st.db, id);
  if (!existing) return fail(std::move(existing.error()));
  // The store finds the task by the payload's own id; one that had none is addressed by the
  // id taken from the entity.
  if (payload.is_object() && !payload.contains("id")) payload["id"] = id;
  if (*existing) return as_status(scheduled::update_task(st.db, payload));
  // A task new to this device waits switched off until the user turns it on here.
  if (payload.is_object()) {
    payload["enabled"] = false;
    // The import takes a task's configuration from `configJson` only: its schedule and its
    // folder go there, or the task would arrive without them.
    json::Value config = json::Value::object();
    if (auto it = payload.find("schedule"); it != payload.end()) config["schedule"] = *it;
    if (auto it = payload.find("workspacePath"); it != payload.end()) config["workspacePath"] = *it;
    if (!config.empty() && !payload.contains("configJson"))
      payload["configJson"] = std::move(config);
  }
  return as_status(scheduled::import_tasks(st.db, {payload}));
}

Status apply_plugin(StoredConfig& config, const domains::PortableEntity& e) {
  auto id = owner_id(e, "plugin:");
  if (!id) return fail("CONFIG_SYNC_INVALID", "plugin entity id is invalid");
  if (e.deleted)
    config.plugin_intents.erase(*id);
  else
    config.plugin_intents[*id] = e.payload;
  return {};
}

}  // namespace config_sync::engine::apply
