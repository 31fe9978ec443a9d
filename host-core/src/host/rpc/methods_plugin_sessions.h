// Handlers of the seven `plugin.session.*` methods: a plug-in (through the desktop) imports chat
// sessions from another source and manages the sessions it imported (plugins/sessions/).
//
// Each handler requires `pluginId` as a string (1002 INVALID_PARAMS "pluginId required") before
// the lock, then, under one hold of the state lock, asks the method's rate window where it has
// one (import 10, importBatch 5, delete 20 calls per plug-in in any 60 s; a refusal is 1006
// RATE_LIMITED "plugin import rate exceeded" / "plugin batch import rate exceeded" / "plugin
// delete rate exceeded" and records nothing) and runs the operation with the whole params.
// The operation's answer is the result; its failure goes through plugin_session_rpc_err.
//
// Thread safety: runs on a request thread; the state lock serialises the rate check and the
// operation, so simultaneous calls of one plug-in are counted exactly.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult plugin_session_import(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugin_session_import_batch(const state::SharedStateHandle&, Outgoing&,
                                          nlohmann::json&);
HandlerResult plugin_session_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugin_session_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugin_session_list_messages(const state::SharedStateHandle&, Outgoing&,
                                           nlohmann::json&);
HandlerResult plugin_session_rename(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult plugin_session_delete(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
