#include "rpc/methods_turns.h"

#include "json/params.h"
#include "rpc/error_mappers.h"
#include "sessions/collaboration/settlement.h"
#include "sessions/turns.h"
#include "sessions/usage_accounting.h"
#include "sessions/usage_history.h"
#include "turn/turn_queue.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

json entry_json(const turn_queue::QueuedTurn& e) { return turn_queue::to_json(e); }

}  // namespace

HandlerResult session_begin_turn(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto provider = ::json::get_string(params, "providerId");
  auto model = ::json::get_string(params, "modelId");
  auto message_id = ::json::get_string(params, "sessionMessageId");
  auto turn = message_id ? session_collaboration::settlement::begin_turn(st->db, *id, *message_id,
                                                                         provider, model)
                         : sessions::begin_turn(st->db, *id, provider, model);
  if (!turn) return std::unexpected(session_collaboration_rpc_err(std::move(turn.error())));
  return json{{"turnId", std::move(*turn)}};
}

HandlerResult session_end_turn(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto turn_id = require_string(params, "turnId");
  if (!turn_id) return std::unexpected(std::move(turn_id.error()));
  const std::string status = ::json::get_string(params, "status").value_or("completed");
  auto st = state->lock();
  auto error_code = ::json::get_string(params, "errorCode");
  std::optional<json> usage;
  if (const json* u = ::json::member(params, "usage")) usage = *u;
  const bool notify = ::json::get_bool(params, "createNotification").value_or(true);
  const bool recover = ::json::get_bool(params, "recoverInflight").value_or(false);
  auto ended =
      sessions::end_turn_settling(st->db, *turn_id, status, error_code, usage, notify, recover);
  if (!ended) return std::unexpected(internal(ended.error()));
  json out{{"ok", ended->ok}};
  if (ended->notification) out["notification"] = ended->notification->to_json();
  if (ended->recovered) out["recovered"] = sessions::to_json(*ended->recovered);
  return out;
}

HandlerResult session_record_usage(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto turn_id = require_string(params, "turnId");
  if (!turn_id) return std::unexpected(std::move(turn_id.error()));
  const json* usage = ::json::member(params, "usage");
  if (!usage) return std::unexpected(required("usage"));
  auto st = state->lock();
  auto stored = sessions::usage::record_usage(st->db, *id, *turn_id, *usage);
  if (!stored) return std::unexpected(invalid_params(stored.error()));
  return json{{"ok", *stored}};
}

HandlerResult stats_get_token_usage_history(const state::SharedStateHandle& state, Outgoing&,
                                            json& params) {
  const std::string bucket = ::json::get_string(params, "bucket").value_or("day");
  auto st = state->lock();
  auto history = sessions::get_token_usage_history(st->db, ::json::get_i64(params, "startDate"),
                                                   ::json::get_i64(params, "endDate"), bucket);
  if (!history) return std::unexpected(internal(history.error()));
  return std::move(*history);
}

HandlerResult session_queue_push(const state::SharedStateHandle& state, Outgoing&, json& params) {
  // A request without params reads as one without keys ("missing field `sessionId`").
  auto input =
      ::json::read_record<turn_queue::QueuedTurnInput>(params.is_null() ? json::object() : params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  auto st = state->lock();
  auto entry = turn_queue::push(st->db, *input);
  if (!entry) return std::unexpected(turn_queue_err(std::move(entry.error())));
  return json{{"entry", entry_json(*entry)}};
}

HandlerResult session_queue_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto session_id = ::json::get_string(params, "sessionId");
  auto st = state->lock();
  auto entries = turn_queue::list(st->db, session_id);
  if (!entries) return std::unexpected(internal(entries.error()));
  json out = json::array();
  for (const auto& e : *entries) out.push_back(entry_json(e));
  return json{{"entries", std::move(out)}};
}

HandlerResult session_queue_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto removed = turn_queue::remove(st->db, *id);
  if (!removed) return std::unexpected(internal(removed.error()));
  return json{{"removed", *removed}};
}

HandlerResult session_queue_reorder(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto direction = require_string(params, "direction");
  if (!direction) return std::unexpected(std::move(direction.error()));
  if (*direction != "up" && *direction != "down")
    return std::unexpected(rpc_err(1002, "unknown direction: " + *direction, "INVALID_PARAMS"));
  auto st = state->lock();
  auto moved = turn_queue::reorder(st->db, *id, *direction == "down");
  if (!moved) return std::unexpected(internal(moved.error()));
  return json{{"moved", *moved}};
}

HandlerResult session_queue_prioritize(const state::SharedStateHandle& state, Outgoing&,
                                       json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto entry = turn_queue::prioritize(st->db, *id);
  if (!entry) return std::unexpected(turn_prioritize_err(std::move(entry.error())));
  if (!*entry) return std::unexpected(rpc_err(1007, "queue entry not found", "NOT_FOUND"));
  return json{{"entry", entry_json(**entry)}};
}

}  // namespace rpc::methods
