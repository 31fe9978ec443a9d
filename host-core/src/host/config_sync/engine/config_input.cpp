#include "config_sync/engine/config_input.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "text/whitespace.h"

namespace config_sync::engine {

namespace {

// The categories a `categories` param may set. "credentials" is not among them: it follows
// includeSecrets alone.
constexpr std::array<std::string_view, 10> kSettableCategories = {
    "application", "automation", "instructions", "mcp",    "memory",
    "plugins",     "projects",   "providers",    "skills", "subagents"};

bool is_settable_category(std::string_view name) {
  for (auto c : kSettableCategories) {
    if (c == name) return true;
  }
  return false;
}

const json::Value* param(const json::Value& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The param when it is a string, else the fallback; trimmed either way.
std::string text_param(const json::Value& params, const char* key, std::string_view fallback) {
  const json::Value* v = param(params, key);
  std::string_view chosen = fallback;
  if (v != nullptr && v->is_string()) chosen = v->get_ref<const std::string&>();
  return std::string(text::trim(chosen));
}

bool bool_param(const json::Value& params, const char* key, bool fallback) {
  const json::Value* v = param(params, key);
  if (v != nullptr && v->is_boolean()) return v->get<bool>();
  return fallback;
}

}  // namespace

Result<StoredConfig> config_from_input(const std::optional<StoredConfig>& previous,
                                       const json::Value& params, crypto::VaultHeader header) {
  const StoredConfig* prev = previous ? &*previous : nullptr;

  StoredConfig out;
  out.format = std::string(kConfigFormat);
  out.version = kConfigVersion;
  out.endpoint = text_param(params, "endpoint", prev ? std::string_view(prev->endpoint) : "");
  out.username = text_param(params, "username", prev ? std::string_view(prev->username) : "");
  out.directory = text_param(params, "directory", prev ? std::string_view(prev->directory) : "");
  out.device_label = text_param(params, "deviceLabel",
                                prev ? std::string_view(prev->device_label) : kDefaultDeviceLabel);
  if (out.endpoint.empty() || out.device_label.empty())
    return fail("CONFIG_SYNC_INVALID", "endpoint and device label are required");

  out.include_memory = bool_param(params, "includeMemory", prev && prev->include_memory);
  out.include_secrets = bool_param(params, "includeSecrets", prev && prev->include_secrets);

  out.remote_mode = prev ? prev->remote_mode : RemoteMode::Strict;
  if (const json::Value* mode = param(params, "remoteMode"); mode && mode->is_string()) {
    auto parsed = parse_remote_mode(mode->get_ref<const std::string&>());
    if (!parsed) return fail(std::move(parsed.error()));
    out.remote_mode = *parsed;
  }

  if (prev) {
    out.categories = prev->categories;
  } else {
    const auto defaults = domains::CategorySelection::all_selected();
    for (const auto& [name, on] : defaults.categories()) out.categories.emplace(name, on);
  }
  if (const json::Value* cats = param(params, "categories"); cats && cats->is_object()) {
    for (const auto& [name, value] : cats->items()) {
      if (is_settable_category(name) && value.is_boolean()) out.categories[name] = value.get<bool>();
    }
  }
  out.categories["memory"] = out.include_memory;
  out.categories["credentials"] = out.include_secrets;

  out.device_id = prev && !prev->device_id.empty() ? prev->device_id : new_device_id();
  out.missing_object_status = prev ? prev->missing_object_status : std::nullopt;
  out.automatic_sync = bool_param(params, "automaticSync", prev ? prev->automatic_sync : true);
  out.enabled = true;
  out.paused = prev && prev->paused;

  out.vault_id = header.vault_id;
  out.vault_header = std::move(header);

  // The error fields start afresh; the retry schedule and everything else carries over.
  if (prev) {
    out.last_run_at = prev->last_run_at;
    out.last_success_at = prev->last_success_at;
    out.last_revision_id = prev->last_revision_id;
    out.last_local_digest = prev->last_local_digest;
    out.local_change_seen_at = prev->local_change_seen_at;
    out.next_retry_at = prev->next_retry_at;
    out.retry_count = prev->retry_count;
    out.project_mappings = prev->project_mappings;
    out.project_group_mappings = prev->project_group_mappings;
    out.dismissed = prev->dismissed;
    out.plugin_intents = prev->plugin_intents;
    out.recovery_points = prev->recovery_points;
  }
  return out;
}

}  // namespace config_sync::engine
