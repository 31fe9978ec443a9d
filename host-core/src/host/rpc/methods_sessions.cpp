#include "rpc/methods_sessions.h"

#include <algorithm>
#include <limits>

#include "json/params.h"
#include "rpc/error_mappers.h"
#include "rpc/session_params.h"
#include "common/scratch.h"
#include "sessions/configure.h"
#include "sessions/fork.h"
#include "sessions/import.h"
#include "sessions/read_window.h"
#include "sessions/recovery.h"
#include "sessions/transcript_follow.h"
#include "sessions/rows.h"
#include "sessions/vocabulary.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "turn/review.h"

namespace rpc {

void drop_session_side_data(state::AppState& st, std::string_view session_id) {
  scratch::remove_session_dir(st.data_root, session_id);
  review::remove_session(st.data_root, std::string(session_id));
  if (st.hashline) st.hashline->drop_session(session_id);
}

}  // namespace rpc

namespace rpc::methods {

using nlohmann::json;

namespace {

// Reads above this many characters per message are cut for display anyway; a larger limit
// would only let one request build an enormous answer.
constexpr uint64_t kMaxContentLimit = 262144;

const JsonRpcError kSessionNotFound = rpc_err(1007, "session not found", "NOT_FOUND");
const JsonRpcError kSessionRunning = rpc_err(1008, "session is running", "CONFLICT");

JsonRpcError invalid(std::string message) {
  return rpc_err(1002, std::move(message), "INVALID_PARAMS");
}

}  // namespace

HandlerResult session_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto thinking = thinking_level_param(params);
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  auto parent = permission_parent_param(params);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto st = state->lock();
  sessions::SessionCreateOptions options{.thinking_level = *thinking};
  if (*parent) {
    auto mode = sessions::session_permission_mode(st->db, **parent);
    if (!mode) return std::unexpected(internal(mode.error()));
    if (!*mode) return std::unexpected(rpc_err(1007, "parent session not found", "NOT_FOUND"));
    options.permission_mode = std::move(**mode);
  }
  options.title = ::json::get_string(params, "title");
  options.mode = ::json::get_string(params, "mode");
  options.provider_id = ::json::get_string(params, "providerId");
  options.model_id = ::json::get_string(params, "modelId");
  options.project_path = ::json::get_string(params, "projectPath");
  auto created = sessions::create_session_with_options(st->db, options);
  if (!created) return std::unexpected(internal(created.error()));
  return json{{"session", sessions::summary_to_json(*created)}};
}

HandlerResult session_get(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  sessions::SessionReadOptions window{
      .message_limit = ::json::get_i64(params, "messageLimit"),
      .message_before = ::json::get_i64(params, "messageBefore"),
      .message_around = ::json::get_string(params, "messageAround")};
  if ((window.message_before && *window.message_before < 0) ||
      (window.message_limit && *window.message_limit < 1) ||
      (window.message_around && window.message_before) ||
      (window.message_around && !window.message_limit))
    return std::unexpected(invalid(
        "session read window must use non-negative messageBefore and positive messageLimit"));
  if (auto limit = ::json::get_u64(params, "contentLimit")) {
    if (*limit == 0) return std::unexpected(invalid("session contentLimit must be positive"));
    window.content_limit = std::min(*limit, kMaxContentLimit);
  }
  auto st = state->lock();
  // A transcript that lost lines on its disk is taken as it is before it is read, so that the
  // answer counts what it shows.
  if (auto settled = sessions::follow_transcript(st->db, out, *id, false); !settled)
    return std::unexpected(internal(settled.error()));
  auto detail = sessions::get_session_with_options(st->db, *id, window);
  if (!detail) return std::unexpected(internal(detail.error()));
  return json{{"session", *detail ? sessions::to_json(**detail) : json(nullptr)}};
}

HandlerResult session_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  // Without `limit` every session, as the answer always was; with it one page and `nextOffset`.
  const std::optional<int64_t> limit = ::json::get_i64(params, "limit");
  const int64_t offset = std::max<int64_t>(::json::get_i64(params, "offset").value_or(0), 0);
  const std::optional<int64_t> shown =
      limit ? std::optional<int64_t>(std::max<int64_t>(*limit, 1)) : std::nullopt;
  // The rows are read on a snapshot without the lock; only the titles it derived are stored
  // under it, each only if the row kept the title it was derived from.
  auto page = state->read_snapshot(
      [&](db::Connection& conn) { return sessions::read_session_page(conn, offset, shown); });
  if (!page) return std::unexpected(internal(page.error()));
  if (!page->titles.empty()) {
    auto st = state->lock();
    sessions::store_derived_titles(st->db, page->titles);
  }
  json out = json::array();
  for (const auto& s : page->sessions) out.push_back(sessions::summary_to_json(s));
  json result{{"sessions", std::move(out)}};
  if (shown) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    result["nextOffset"] = page->more ? json(offset > max - *shown ? max : offset + *shown) : json();
  }
  return result;
}

HandlerResult session_rename(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = require_string(params, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto normalized = sessions::normalize_session_title(*title);
  if (!normalized) return std::unexpected(invalid_params(normalized.error()));
  auto st = state->lock();
  auto renamed = sessions::rename_session(st->db, *id, *normalized);
  if (!renamed) return std::unexpected(internal(renamed.error()));
  return json{{"ok", *renamed}};
}

HandlerResult session_delete(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto deleted = sessions::delete_session(st->db, *id);
  if (!deleted) return std::unexpected(internal(deleted.error()));
  if (*deleted) drop_session_side_data(*st, *id);
  return json{{"ok", *deleted}};
}

HandlerResult session_configure(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto mode = require_string(params, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto thinking = thinking_level_param(params);
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  auto st = state->lock();
  auto updated = sessions::configure_session_with_thinking(
      st->db, *id, *mode, ::json::get_string(params, "providerId"),
      ::json::get_string(params, "modelId"), *thinking,
      ::json::get_string(params, "permissionMode"));
  if (!updated) return std::unexpected(session_configure_err(std::move(updated.error())));
  if (std::holds_alternative<sessions::NotFound>(*updated))
    return std::unexpected(kSessionNotFound);
  return json{{"session", sessions::summary_to_json(std::get<sessions::SessionSummary>(*updated))}};
}

HandlerResult session_fork(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = ::json::get_string(params, "title");
  auto through = ::json::get_string(params, "throughMessageId");
  auto st = state->lock();
  int64_t unreadable_kept = 0;
  auto forked = sessions::fork_session_through(st->db, *id, title, through, &unreadable_kept);
  if (!forked) return std::unexpected(internal(forked.error()));
  if (std::holds_alternative<sessions::NotFound>(*forked))
    return std::unexpected(kSessionNotFound);
  if (std::holds_alternative<sessions::Busy>(*forked)) return std::unexpected(kSessionRunning);
  return json{{"session", sessions::to_json(std::get<sessions::SessionDetail>(*forked))},
              {"unreadableKept", unreadable_kept}};
}

HandlerResult session_move_project(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto raw_id = ::json::get_string(params, "sessionId");
  if (!raw_id || text::is_blank(*raw_id)) return std::unexpected(required("sessionId"));
  const std::string id(text::trim(*raw_id));
  const json* path = ::json::member(params, "projectPath");
  std::optional<std::string> project;
  if (!path || !(path->is_null() || path->is_string()))
    return std::unexpected(required("projectPath"));
  if (path->is_string()) {
    std::string_view trimmed = text::trim(path->get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(required("projectPath"));
    project = std::string(trimmed);
  }
  auto st = state->lock();
  auto moved = sessions::move_session_project(st->db, id, project);
  if (!moved) return std::unexpected(internal(moved.error()));
  if (std::holds_alternative<sessions::NotFound>(*moved))
    return std::unexpected(kSessionNotFound);
  if (std::holds_alternative<sessions::Busy>(*moved)) return std::unexpected(kSessionRunning);
  return json{{"session", sessions::summary_to_json(std::get<sessions::SessionSummary>(*moved))}};
}

HandlerResult session_import(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const json* session = ::json::member(params, "session");
  if (!session) return std::unexpected(required("session"));
  auto summary = sessions::read_session_summary(*session);
  if (!summary) return std::unexpected(invalid_params(summary.error()));
  auto messages = messages_param(params, "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto st = state->lock();
  auto imported = sessions::import_session(st->db, *summary, *messages);
  if (!imported) return std::unexpected(internal(imported.error()));
  return json{{"ok", true}, {"imported", *imported}, {"skipped", !*imported}};
}

HandlerResult session_get_scratch_path(const state::SharedStateHandle& state, Outgoing&,
                                       json& params) {
  auto id = require_string(params, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  auto dir = scratch::session_dir(st->data_root, *id);
  if (!dir) return std::unexpected(invalid("invalid session id"));
  return json{{"path", text::to_utf8_lossy(dir->native())}};
}

}  // namespace rpc::methods
