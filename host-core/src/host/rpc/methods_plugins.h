// Handlers of the installed-plug-in methods (`plugins.*`) and the marketplace methods
// (`market.*`), and the observer that turns a marketplace install's progress into
// `plugin.installProgress` notifications.
//
// Every handler reads its parameters before it takes the state lock (a malformed request never
// waits for it) and holds the lock through the whole plug-in manager call: `market.install` and
// `market.applyUpdates` therefore keep it through their downloads. `market.cancelInstall` is the
// exception: it takes no lock and reaches the running install through the process-wide
// cancellation slot (plugins/progress.h).
//
// Provider rows follow the plug-in: after `plugins.enable` and `plugins.loadDev` its declared
// providers are reconciled (rows enabled), after `plugins.disable` its rows are disabled, and
// after an uninstall that removed an entry they are deleted. These follow-ups run only after the
// plug-in operation succeeded; their failure is logged as a warning (fields plugin, error) and
// never changes the answer.
//
// Booleans take their default unless sent as JSON booleans; a string list counts only when
// every element is a string.
//
// Thread safety: each runs on a request thread; the state lock serialises the bodies.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "plugins/progress.h"
#include "runtime/cancel.h"
#include "rpc/handler.h"

namespace rpc {

// Sends one `plugin.installProgress` notification per event, except that an event is dropped
// when a notification went out less than 200 ms ago for the same phase and the event carries no
// error. `cancelled` reads the install's token, and is also true once the request that runs
// the install is cancelled or past its budget (the download does not wait through the kit, so
// it would otherwise run on after the request was answered); market.install then answers with
// the request's end (HOST_RPC_TIMEOUT past its budget), not with PLUGIN_CANCELLED.
class RpcInstallObserver final : public plugins::progress::InstallObserver {
 public:
  using Clock = std::chrono::steady_clock;

  RpcInstallObserver(Outgoing out, plugins::progress::CancelToken token,
                     std::shared_ptr<runtime::RequestCtx> request = nullptr)
      : out_(std::move(out)), token_(std::move(token)), request_(std::move(request)) {}

  void progress(plugins::progress::InstallProgress event) override;
  bool cancelled() override { return token_.is_cancelled() || (request_ && request_->done()); }

  // progress() at the time given; true when a notification went out (tests).
  bool progress_at(plugins::progress::InstallProgress event, Clock::time_point now);

 private:
  Outgoing out_;
  plugins::progress::CancelToken token_;
  std::shared_ptr<runtime::RequestCtx> request_;
  std::optional<Clock::time_point> last_time_;
  std::optional<plugins::progress::InstallPhase> last_phase_;
};

// The params of one `plugin.installProgress` notification.
nlohmann::json install_progress_params(const plugins::progress::InstallProgress& event);

namespace methods {

HandlerResult plugins_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_enable(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_disable(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_uninstall(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_install_from_path(const state::SharedStateHandle&, Outgoing&,
                                        nlohmann::json&);
HandlerResult plugins_install_from_package(const state::SharedStateHandle&, Outgoing&,
                                           nlohmann::json&);
HandlerResult plugins_load_dev(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_set_scope(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_set_auto_update(const state::SharedStateHandle&, Outgoing&,
                                      nlohmann::json&);
HandlerResult plugins_set_locale(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugins_get_permissions(const state::SharedStateHandle&, Outgoing&,
                                      nlohmann::json&);
HandlerResult plugins_grant_permissions(const state::SharedStateHandle&, Outgoing&,
                                        nlohmann::json&);
HandlerResult plugins_revoke_permissions(const state::SharedStateHandle&, Outgoing&,
                                         nlohmann::json&);

HandlerResult market_refresh(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_search(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_get_detail(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_install(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_cancel_install(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_check_updates(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult market_apply_updates(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace methods
}  // namespace rpc
