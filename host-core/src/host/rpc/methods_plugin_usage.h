// Handler of `plugin.usage.listTurns`: pages of completed turns with their token counts for a
// plug-in's usage view (plugins/usage.h reads every other parameter and answers the page).
//
// `pluginId` must be a string ("pluginId required", 1002 INVALID_PARAMS, before the lock); it is
// not passed to the operation, which reads the whole `params`. Failures go through
// plugin_session_rpc_err (its "INVALID_PARAMS: …" refusals answer 1002, a database failure 1000).
// A served page is logged at debug level ("plugin usage rpc served" with method, plugin_id and
// count).
//
// Thread safety: runs on a request thread; the state lock serialises its body.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult plugin_usage_list_turns(const state::SharedStateHandle&, Outgoing&,
                                      nlohmann::json&);

}  // namespace rpc::methods
