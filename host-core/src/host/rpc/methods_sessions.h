// Handlers of the session methods: creating, reading, listing, renaming, deleting, configuring,
// forking and moving sessions (methods_sessions.cpp), and writing their messages, compactions,
// revisions and in-flight checkpoints (methods_session_messages.cpp).
//
// Each handler reads and checks its parameters first (a refusal never waits for the state
// lock), then takes the state lock once for its one sessions operation and the result, and
// answers. Failures of the operations are 1000 INTERNAL with their text unless a method says
// otherwise (configure, truncateFrom, fork, moveProject, rename). A checkpoint saved by
// session.saveInflightMessage is owed to the request's durable commit, so it is on disk before
// the answer is written.
//
// Thread safety: handlers run on request threads; the state lock serialises their bodies.
#pragma once

#include <string_view>

#include "rpc/handler.h"

namespace rpc {

// Removes what a deleted session leaves outside its row and transcript: its scratch folder, its
// change-review folder and its hashline state, in this order. Best effort: nothing here fails.
// Called with the state lock held.
void drop_session_side_data(state::AppState& st, std::string_view session_id);

}  // namespace rpc

namespace rpc::methods {

// methods_sessions.cpp
HandlerResult session_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_rename(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_delete(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_configure(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_fork(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_move_project(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_import(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_get_scratch_path(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

// methods_session_messages.cpp
HandlerResult session_append_message(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_append_compaction(const state::SharedStateHandle&, Outgoing&,
                                        nlohmann::json&);
HandlerResult session_replace_messages(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_truncate_from(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_save_revision(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_save_active_revision(const state::SharedStateHandle&, Outgoing&,
                                           nlohmann::json&);
HandlerResult session_list_revisions(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_activate_revision(const state::SharedStateHandle&, Outgoing&,
                                        nlohmann::json&);
HandlerResult session_save_inflight_message(const state::SharedStateHandle&, Outgoing&,
                                            nlohmann::json&);
HandlerResult session_recover_inflight_messages(const state::SharedStateHandle&, Outgoing&,
                                                nlohmann::json&);

}  // namespace rpc::methods
