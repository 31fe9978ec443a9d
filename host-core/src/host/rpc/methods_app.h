// Handlers of the application, settings, command-shell, keyboard and network methods.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult app_health(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult app_get_version(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult app_get_onboarding(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult settings_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult settings_set(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult command_shells_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult keyboard_set_global_shortcut(const state::SharedStateHandle&, Outgoing&,
                                           nlohmann::json&);
HandlerResult network_configure_system_proxy_relay(const state::SharedStateHandle&, Outgoing&,
                                                   nlohmann::json&);

}  // namespace rpc::methods
