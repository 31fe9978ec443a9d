#include "rpc/methods_plugins.h"

#include <spdlog/spdlog.h>

#include "json/params.h"
#include "plugins/model/summary.h"
#include "plugins/model/views.h"
#include "plugins/providers.h"
#include "rpc/capability_params.h"
#include "rpc/error_mappers.h"
#include "common/outgoing.h"

namespace rpc {

using nlohmann::json;
namespace progress = plugins::progress;

namespace {

constexpr auto kThrottle = std::chrono::milliseconds(200);

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

json install_progress_params(const progress::InstallProgress& event) {
  json tried = json::array();
  for (const auto& t : event.tried) {
    tried.push_back({{"source", t.source}, {"url", t.url}, {"error", optional_text(t.error)}});
  }
  return json{{"pluginId", event.plugin_id},
              {"version", event.version},
              {"phase", progress::phase_word(event.phase)},
              {"source", optional_text(event.source)},
              {"attempt", event.attempt},
              {"attempts", event.attempts},
              {"receivedBytes", event.received_bytes},
              {"totalBytes", event.total_bytes},
              {"tried", std::move(tried)},
              {"error", optional_text(event.error)}};
}

bool RpcInstallObserver::progress_at(progress::InstallProgress event, Clock::time_point now) {
  const bool quiet = last_time_ && now - *last_time_ < kThrottle && last_phase_ &&
                     *last_phase_ == event.phase && !event.error;
  if (quiet) return false;
  last_time_ = now;
  last_phase_ = event.phase;
  send_notification(out_, "plugin.installProgress", install_progress_params(event));
  return true;
}

void RpcInstallObserver::progress(progress::InstallProgress event) {
  progress_at(std::move(event), Clock::now());
}

namespace methods {

namespace {

json plugin_or_null(const std::optional<plugins::model::PluginSummary>& summary) {
  return json{{"plugin", summary ? plugins::model::to_value(*summary) : json(nullptr)}};
}

json plugin_list(const state::AppState& st) {
  return json{{"plugins", plugins::model::to_value(st.plugins.list())}};
}

bool flag(const json& params, std::string_view key, bool fallback) {
  return ::json::get_bool(params, key).value_or(fallback);
}

// Runs a follow-up on the plug-in's provider rows; a failure is only logged.
template <class F>
void follow_up(std::string_view what, const std::string& plugin_id, F&& run) {
  if (auto r = run(); !r) {
    spdlog::warn("{} plugin={} error={}", what, plugin_id, r.error().message);
  }
}

// Shared body of the one-plug-in state changes answering {plugin} or 1000 INTERNAL.
template <class F>
HandlerResult change_one(const state::SharedStateHandle& state, const json& params, F&& change) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto summary = change(*st, *id);
  if (!summary) return std::unexpected(internal(summary.error()));
  return plugin_or_null(*summary);
}

HandlerResult install_local(const state::SharedStateHandle& state, const json& params,
                            bool with_checksum) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  plugins::registry::InstallOptions options{
      .source = "installed",
      .expected_sha256 =
          with_checksum ? ::json::get_string(params, "expectedShasum") : std::nullopt,
      .granted_permissions = ::json::get_strict_string_list(params, "grantedPermissions"),
      .enable = flag(params, "enable", true),
      .auto_update = false,
  };
  auto st = state->lock();
  auto result = st->plugins.install_from_path(*path, options);
  if (!result) return std::unexpected(plugin_err(std::move(result.error())));
  return json{{"result", plugins::model::to_value(*result)}};
}

std::vector<std::string> permission_list(const json& params) {
  return ::json::get_strict_string_list(params, "permissions").value_or(std::vector<std::string>{});
}

// Empties the install's cancellation on every way out of market.install.
struct InstallCancelGuard {
  plugins::registry::PluginManager& plugins;
  ~InstallCancelGuard() { plugins.set_install_cancel(std::nullopt); }
};

}  // namespace

HandlerResult plugins_list(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  return plugin_list(*st);
}

HandlerResult plugins_enable(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return change_one(state, params, [](state::AppState& st, const std::string& id) {
    auto summary = st.plugins.set_enabled(id, true);
    if (summary && *summary) {
      follow_up("plugin provider sync failed", id, [&] {
        return plugins::providers::reconcile_plugin(st.db, st.secrets, st.plugins, id, true);
      });
    }
    return summary;
  });
}

HandlerResult plugins_disable(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return change_one(state, params, [](state::AppState& st, const std::string& id) {
    auto summary = st.plugins.set_enabled(id, false);
    if (summary && *summary) {
      follow_up("plugin provider disable failed", id, [&] {
        return plugins::providers::set_plugin_providers_enabled(st.db, id, false);
      });
    }
    return summary;
  });
}

HandlerResult plugins_uninstall(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto removed = st->plugins.uninstall(*id);
  if (!removed) return std::unexpected(internal(removed.error()));
  if (*removed) {
    follow_up("plugin provider removal failed", *id, [&] {
      return plugins::providers::remove_plugin_providers(st->db, st->secrets, *id);
    });
  }
  return json{{"ok", *removed}};
}

HandlerResult plugins_install_from_path(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  return install_local(state, params, false);
}

HandlerResult plugins_install_from_package(const state::SharedStateHandle& state, Outgoing&,
                                           json& params) {
  return install_local(state, params, true);
}

HandlerResult plugins_load_dev(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  auto summary = st->plugins.load_dev(*path);
  if (!summary) return std::unexpected(plugin_load_dev_err(std::move(summary.error())));
  follow_up("plugin provider sync failed", summary->id, [&] {
    return plugins::providers::reconcile_plugin(st->db, st->secrets, st->plugins, summary->id,
                                                true);
  });
  return json{{"plugin", plugins::model::to_value(*summary)}};
}

HandlerResult plugins_set_scope(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto scope = parse_scope(params);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto st = state->lock();
  auto summary = st->plugins.set_scope(*id, *scope);
  if (!summary) return std::unexpected(internal(summary.error()));
  return plugin_or_null(*summary);
}

HandlerResult plugins_set_auto_update(const state::SharedStateHandle& state, Outgoing&,
                                      json& params) {
  const bool enabled = flag(params, "enabled", false);
  return change_one(state, params, [enabled](state::AppState& st, const std::string& id) {
    return st.plugins.set_auto_update(id, enabled);
  });
}

HandlerResult plugins_set_locale(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::string locale = ::json::get_string(params, "locale").value_or("");
  auto st = state->lock();
  st->plugins.set_locale(locale);
  return json{{"ok", true}, {"locale", st->plugins.locale()}};
}

HandlerResult plugins_get_permissions(const state::SharedStateHandle& state, Outgoing&,
                                      json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  for (const auto& summary : st->plugins.list()) {
    if (summary.id == *id) return json{{"permissions", summary.permissions}};
  }
  return json{{"permissions", json::array()}};
}

HandlerResult plugins_grant_permissions(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  auto permissions = permission_list(params);
  return change_one(state, params, [&](state::AppState& st, const std::string& id) {
    return st.plugins.grant_permissions(id, permissions);
  });
}

HandlerResult plugins_revoke_permissions(const state::SharedStateHandle& state, Outgoing&,
                                         json& params) {
  auto permissions = permission_list(params);
  return change_one(state, params, [&](state::AppState& st, const std::string& id) {
    return st.plugins.revoke_permissions(id, permissions);
  });
}

HandlerResult market_refresh(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const bool force = flag(params, "force", true);
  auto st = state->lock();
  auto answer = st->plugins.refresh_market(force);
  if (!answer) return std::unexpected(plugin_err(std::move(answer.error())));
  return std::move(*answer);
}

HandlerResult market_search(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto query = ::json::get_string(params, "query");
  auto category = ::json::get_string(params, "category");
  auto st = state->lock();
  auto found = st->plugins.market_search(std::move(query), std::move(category));
  if (!found) return std::unexpected(internal(found.error()));
  return json{{"plugins", plugins::model::to_value(*found)},
              {"providerId", "official"},
              {"sourceUrl", st->plugins.market_source_url()}};
}

HandlerResult market_get_detail(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto detail = st->plugins.market_get(*id);
  if (!detail) return std::unexpected(plugin_err(std::move(detail.error())));
  return json{{"plugin", plugins::model::to_value(*detail)}};
}

HandlerResult market_install(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto version = ::json::get_string(params, "version");
  const bool enable = flag(params, "enable", true);
  const bool auto_update = flag(params, "autoUpdate", false);
  auto granted = ::json::get_strict_string_list(params, "grantedPermissions");

  // Armed before the lock is requested, so a cancel reaches an install still waiting for it.
  progress::CancelToken token;
  progress::arm_active_cancel(token);
  RpcInstallObserver observer(out, token, runtime::current_ctx_shared());
  // A request cancelled while it waits for the lock leaves by an exception before the manager
  // holds the token; the slot must not keep it then.
  bool locked = false;
  struct SlotGuard {
    const bool& locked;
    ~SlotGuard() {
      if (!locked) progress::disarm_active_cancel();
    }
  } slot_guard{locked};
  auto result = [&]() -> Result<plugins::model::InstallResult> {
    auto st = state->lock();
    locked = true;
    InstallCancelGuard guard{st->plugins};
    st->plugins.set_install_cancel(token);
    return st->plugins.install_from_market_observed(*id, std::move(version), enable, auto_update,
                                                    std::move(granted), observer);
  }();
  // An install that stopped because its request ended (its budget ran out) answers as that end
  // does, not as the cancel that market.cancelInstall asks for: the observer cannot tell the two
  // apart, and which one the download notices first is a matter of timing.
  if (!result && !token.is_cancelled()) runtime::check_current();
  if (!result) return std::unexpected(plugin_err(std::move(result.error())));
  return json{{"result", plugins::model::to_value(*result)}};
}

HandlerResult market_cancel_install(const state::SharedStateHandle&, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  const bool cancelled = progress::cancel_active_install();
  return json{{"cancelled", cancelled}, {"id", *id}};
}

HandlerResult market_check_updates(const state::SharedStateHandle& state, Outgoing&,
                                   json& params) {
  const bool refresh_remote = flag(params, "refreshRemote", true);
  auto st = state->lock();
  auto updates = st->plugins.check_updates(refresh_remote);
  if (!updates) return std::unexpected(internal(updates.error()));
  return json{{"updates", plugins::model::to_value(*updates)},
              {"plugins", plugins::model::to_value(st->plugins.list())}};
}

HandlerResult market_apply_updates(const state::SharedStateHandle& state, Outgoing&,
                                   json& params) {
  const bool only_auto = flag(params, "onlyAuto", true);
  auto st = state->lock();
  auto results = st->plugins.apply_updates(only_auto);
  if (!results) return std::unexpected(plugin_err(std::move(results.error())));
  return json{{"results", plugins::model::to_value(*results)},
              {"plugins", plugins::model::to_value(st->plugins.list())}};
}

}  // namespace methods
}  // namespace rpc
