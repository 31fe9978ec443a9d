// Handlers of the turn, usage and queue methods: beginning and ending an agent turn (with its
// usage, terminal-turn notification, collaboration settlement and in-flight recovery), recording
// usage, the usage history, and the per-session turn queue.
//
// Each handler reads its required parameters before the state lock, then holds the lock for its
// one operation. Error mapping: beginTurn through session_collaboration_rpc_err; recordUsage's
// refusals 1002; queuePush by its whole failure text (QUEUE_FULL 1008 AGENT_BUSY,
// IDEMPOTENCY_CONFLICT 1008, "session not found…" 1007 SESSION_NOT_FOUND); queuePrioritize
// ALREADY_PRIORITIZED 1008 CONFLICT and an unknown entry 1007 "queue entry not found"; every
// other failure 1000 INTERNAL.
//
// Thread safety: handlers run on request threads; the state lock serialises their bodies.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult session_begin_turn(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_end_turn(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_record_usage(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult stats_get_token_usage_history(const state::SharedStateHandle&, Outgoing&,
                                            nlohmann::json&);
HandlerResult session_queue_push(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_queue_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_queue_remove(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_queue_reorder(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult session_queue_prioritize(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
