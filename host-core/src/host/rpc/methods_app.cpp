#include "rpc/methods_app.h"

#include "tools/confinement/sandbox_policy.h"

#include "db/recovery.h"
#include "json/params.h"
#include "plugins/marketplace.h"
#include "providers/repository.h"
#include "app/command_shell.h"
#include "rpc/dispatch.h"
#include "common/network_policy.h"
#include "common/network_proxy.h"
#include "app/settings.h"
#include "sessions/rows.h"
#include "tools/shell.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

// app.health's answer as read under the state lock, and the stored settings for the sandbox's
// report.
struct HealthRead {
  json out;
  Result<std::optional<json>> settings;
  std::optional<std::string> settings_unreadable;  // why the stored settings cannot be read
  std::filesystem::path data_root;
};

HealthRead app_health_locked(const state::SharedStateHandle& state) {
  auto st = state->lock();
  const auto budget = st->tool_budget->snapshot();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - st->started_at);
  json out{{"ok", true},
           {"protocolVersion", kProtocolVersion},
           {"version", std::string(kHostVersion)},
           {"uptimeMs", static_cast<uint64_t>(elapsed.count())},
           {"toolBudget",
            {{"active", budget.active},
             {"queued", budget.queued},
             {"total", budget.total},
             {"shell", budget.shell},
             {"reads", budget.reads},
             {"mutations", budget.mutations},
             {"plugins", budget.plugins}}}};
  // Only when there is something to say, so that a healthy answer stays as it always was.
  json recovery = st->data_recovery;
  std::error_code ec;
  if (std::filesystem::exists(db::recovery::marker_path(st->db.root / "tarn.sqlite"), ec))
    recovery["recoveryPending"] = true;
  if (!recovery.is_null()) out["dataRecovery"] = std::move(recovery);
  std::optional<std::string> unreadable;
  auto settings = st->db.read_app_settings(unreadable);
  return HealthRead{std::move(out), std::move(settings), std::move(unreadable), st->data_root};
}

}  // namespace

HandlerResult app_health(const state::SharedStateHandle& state, Outgoing&, json&) {
  HealthRead health = app_health_locked(state);
  // The sandbox's probe may clone a process once: not under the state lock.
  Result<tools::SandboxSetting> setting =
      health.settings
          ? stored_sandbox_setting(*health.settings, health.settings_unreadable, health.data_root)
          : fail("SANDBOX_UNAVAILABLE",
                 "the settings cannot be read: " + health.settings.error().message);
  health.out["sandbox"] = tools::sandbox_health(setting);
  return std::move(health.out);
}

HandlerResult app_get_version(const state::SharedStateHandle&, Outgoing&, json&) {
  return json{{"name", std::string(kHostName)},
              {"version", std::string(kHostVersion)},
              {"protocolVersion", kProtocolVersion}};
}

HandlerResult app_get_onboarding(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  auto stored = read_settings(st->db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  bool dismissed = false;
  if (*stored && (*stored)->is_object()) {
    auto it = (*stored)->find("onboardingDismissed");
    if (it != (*stored)->end() && it->is_boolean()) dismissed = it->get<bool>();
  }
  // Every provider counts, disabled ones included.
  auto providers = providers::repository::list_providers(st->db, st->secrets, true);
  if (!providers) return std::unexpected(internal(providers.error()));
  const bool has_provider = !providers->empty();
  bool has_secret = false;
  for (const auto& p : *providers) has_secret = has_secret || p.has_secret;
  // Every session row counts, deleted ones included: a user who has sent a prompt once has
  // passed this step.
  auto session_rows = sessions::session_count(st->db);
  if (!session_rows) return std::unexpected(internal(session_rows.error()));
  const bool has_project = st->workspace.is_open();
  const bool has_plugin = !st->plugins.list().empty();
  auto step = [](const char* id, const char* title, const char* action, bool done) {
    return json{{"id", id}, {"title", title}, {"action", action}, {"done", done}};
  };
  json steps = json::array({
      step("provider", "Add a model provider", "settings.providers", has_provider),
      step("secret", "Save your API key", "settings.providers", has_secret),
      step("project", "Open a project folder", "project.open", has_project),
      step("prompt", "Send your first prompt", "chat.focus", *session_rows > 0),
      step("plugin", "Load a development plugin (optional)", "plugins.open", has_plugin),
  });
  const bool show = !((has_provider && has_secret && *session_rows > 0) || dismissed);
  return json{{"showChecklist", show}, {"steps", std::move(steps)}};
}

HandlerResult settings_get(const state::SharedStateHandle& state, Outgoing&, json&) {
  json value;
  std::filesystem::path data_root;
  {
    auto st = state->lock();
    auto stored = read_settings(st->db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    value = normalize_settings_value(*stored ? std::move(**stored) : default_settings_value());
    auto pruned = prune_unresolvable_media_bindings(st->db, value);
    if (!pruned) return std::unexpected(internal(pruned.error()));
    if (*pruned) {
      if (auto done = st->db.set_setting("app", value); !done)
        return std::unexpected(internal(done.error()));
    }
    data_root = st->data_root;
  }
  // Resolves the sandbox's paths: outside the lock, as app.health does.
  return settings_answer(std::move(value), data_root);
}

HandlerResult settings_set(const state::SharedStateHandle& state, Outgoing&, json& params) {
  // The stored settings must stay an object; anything else would replace them whole.
  if (!params.is_object())
    return std::unexpected(rpc_err(1002, "settings must be an object", "INVALID_PARAMS"));
  const std::filesystem::path data_root = state->lock()->data_root;
  if (auto refused = validate_settings_value(params, data_root))
    return std::unexpected(std::move(*refused));
  auto st = state->lock();
  auto stored = read_settings(st->db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto shell = params.find("defaultCommandShell");
      shell != params.end() && shell->is_string()) {
    auto current = effective_command_shell_id(*stored);
    if (!current || *current != shell->get_ref<const std::string&>()) {
      if (auto blocked = gate_default_command_shell_setting(st->db))
        return std::unexpected(std::move(*blocked));
    }
  }
  json value = normalize_settings_value(merge_settings_value(*stored, params));
  auto pruned = prune_unresolvable_media_bindings(st->db, value);
  if (!pruned) return std::unexpected(internal(pruned.error()));
  if (auto done = st->db.set_setting("app", value); !done)
    return std::unexpected(internal(done.error()));

  auto channel = plugins::marketplace::market_channel_from_settings(value);
  st->plugins.set_market_channel(channel.channel, channel.custom_url);
  st->plugins.set_trusted_hosts(plugins::marketplace::trusted_package_hosts_from_settings(value));
  if (auto language = value.find("language");
      language != value.end() && language->is_string() && *language != "auto")
    st->plugins.set_locale(language->get_ref<const std::string&>());
  network_proxy::apply_from_settings(&value);
  network_policy::apply_from_settings(&value);
  return json{{"ok", true}};
}

HandlerResult command_shells_list(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  auto catalog = command_shell_catalog(*st);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return tools::shell::to_json(*catalog);
}

HandlerResult keyboard_set_global_shortcut(const state::SharedStateHandle&, Outgoing&, json&) {
  return json{{"enabled", false}};
}

HandlerResult network_configure_system_proxy_relay(const state::SharedStateHandle&, Outgoing&,
                                                   json& params) {
  auto url = require_string(params, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto done = network_proxy::set_system_proxy_relay(*url); !done)
    return std::unexpected(invalid_params(done.error()));
  return json{{"ok", true}};
}

}  // namespace rpc::methods
