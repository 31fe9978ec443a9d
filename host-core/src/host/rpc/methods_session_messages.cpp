#include "json/params.h"
#include "rpc/methods_sessions.h"
#include "rpc/session_params.h"
#include "sessions/append.h"
#include "sessions/inflight.h"
#include "sessions/revisions.h"
#include "sessions/rewrite.h"
#include "sessions/truncate.h"
#include "text/whitespace.h"
#include "transcripts/records.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

json messages_json(const std::vector<sessions::UiMessage>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(sessions::to_json(m));
  return out;
}

}  // namespace

HandlerResult session_append_message(const state::SharedStateHandle& state, Outgoing&,
                                     json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto message = message_param(params, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  auto turn_id = ::json::get_string(params, "turnId");
  auto st = state->lock();
  if (auto done = sessions::append_message(st->db, *id, std::move(*message), turn_id); !done)
    return std::unexpected(internal(done.error()));
  return json{{"ok", true}};
}

HandlerResult session_append_compaction(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  const json* raw = ::json::member(params, "compaction");
  if (!raw) return std::unexpected(required("compaction"));
  auto compaction = transcripts::compaction_from_json(*raw);
  if (!compaction) return std::unexpected(invalid_params(compaction.error()));
  auto st = state->lock();
  if (auto done = sessions::append_compaction(st->db, *id, *compaction); !done)
    return std::unexpected(internal(done.error()));
  return json{{"ok", true}};
}

HandlerResult session_replace_messages(const state::SharedStateHandle& state, Outgoing&,
                                       json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto messages = messages_param(params, "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto st = state->lock();
  sessions::DamagedLinesOutcome damaged;
  if (auto done = sessions::rewrite_transcript(st->db, *id, *messages, {}, &damaged); !done)
    return std::unexpected(internal(done.error()));
  return json{{"ok", true},
              {"unreadableKept", damaged.kept_in_place},
              {"unreadableNotStored", damaged.left_out},
              {"earlierKeptAside", damaged.kept_aside}};
}

HandlerResult session_truncate_from(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<std::string> from;
  if (auto raw = ::json::get_string(params, "fromMessageId")) {
    std::string_view trimmed = text::trim(*raw);
    if (!trimmed.empty()) from = std::string(trimmed);
  }
  auto before = ::json::get_i64(params, "truncateBefore");
  auto st = state->lock();
  auto result = sessions::truncate_from(st->db, *id, from, before);
  if (!result) return std::unexpected(truncate_err(std::move(result.error())));
  return sessions::to_json(*result);
}

HandlerResult session_save_revision(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto root = require_string(params, "rootUserId");
  if (!root) return std::unexpected(std::move(root.error()));
  auto messages = messages_param(params, "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));
  const bool make_active = ::json::get_bool(params, "makeActive").value_or(false);
  auto st = state->lock();
  auto index = ::json::get_i64(params, "revisionIndex");
  auto saved = index ? sessions::refresh_message_revision(st->db, *id, *root, *index, *messages)
                     : sessions::save_message_revision(st->db, *id, *root, *messages, make_active);
  if (!saved) return std::unexpected(internal(saved.error()));
  return json{{"revision", sessions::to_json(*saved)}};
}

HandlerResult session_save_active_revision(const state::SharedStateHandle& state, Outgoing&,
                                           json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto saved = sessions::save_active_branch_revision(st->db, *id);
  if (!saved) return std::unexpected(internal(saved.error()));
  return json{{"saved", *saved ? sessions::to_json(**saved) : json(nullptr)}};
}

HandlerResult session_list_revisions(const state::SharedStateHandle& state, Outgoing&,
                                     json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto root = require_string(params, "rootUserId");
  if (!root) return std::unexpected(std::move(root.error()));
  auto st = state->lock();
  auto list = sessions::list_message_revisions(st->db, *id, *root);
  if (!list) return std::unexpected(internal(list.error()));
  json out = json::array();
  for (const auto& r : *list) out.push_back(sessions::to_json(r));
  return json{{"revisions", std::move(out)}};
}

HandlerResult session_activate_revision(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto root = require_string(params, "rootUserId");
  if (!root) return std::unexpected(std::move(root.error()));
  auto index = ::json::get_i64(params, "revisionIndex");
  if (!index) return std::unexpected(required("revisionIndex"));
  std::vector<sessions::UiMessage> prefix;
  if (::json::member(params, "prefix")) {
    auto read = messages_param(params, "prefix");
    if (!read) return std::unexpected(std::move(read.error()));
    prefix = std::move(*read);
  }
  auto st = state->lock();
  auto live = sessions::activate_message_revision(st->db, *id, *root, *index, prefix);
  if (!live) return std::unexpected(internal(live.error()));
  return json{{"messages", messages_json(*live)}};
}

HandlerResult session_save_inflight_message(const state::SharedStateHandle& state, Outgoing&,
                                            json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto message = message_param(params, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  auto turn_id = ::json::get_string(params, "turnId");
  auto st = state->lock();
  auto saved = sessions::save_inflight_message(st->db, *id, turn_id, *message);
  if (!saved) return std::unexpected(internal(saved.error()));
  return json{{"ok", true}, {"saved", *saved}};
}

HandlerResult session_recover_inflight_messages(const state::SharedStateHandle& state, Outgoing&,
                                                json&) {
  auto st = state->lock();
  auto recovered = sessions::recover_inflight_messages(st->db, true);
  if (!recovered) return std::unexpected(internal(recovered.error()));
  return json{{"ok", true}, {"count", recovered->size()}};
}

}  // namespace rpc::methods
