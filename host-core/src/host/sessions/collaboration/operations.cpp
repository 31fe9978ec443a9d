#include "sessions/collaboration/operations.h"

#include "db/collaboration_links.h"
#include "sessions/collaboration/hops.h"
#include "sessions/collaboration/params.h"
#include "sessions/collaboration/permissions.h"
#include "sessions/collaboration/projections.h"
#include "sessions/collaboration/settlement.h"
#include "sessions/read_window.h"
#include "sessions/rows.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace session_collaboration {
namespace {

// A parameter taken as it is when it is a JSON string; anything else means not given.
std::optional<std::string> raw_string(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool notify_flag(const nlohmann::json& params) {
  if (!params.is_object()) return true;
  auto it = params.find("notifyOnCompletion");
  if (it == params.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

Status require_agent_mode(db::model::Database& db, std::string_view session_id) {
  auto mode = sessions::session_mode(db, session_id);
  if (!mode) return fail(std::move(mode.error()));
  if (!*mode || **mode != "agent") {
    return fail("PERMISSION_DENIED", "session communication requires Agent mode");
  }
  return {};
}

nlohmann::json message_or_null(const std::optional<repository::Message>& m) {
  return m ? repository::to_json(*m) : nlohmann::json();
}

Result<nlohmann::json> send(db::model::Database& db, const nlohmann::json& params) {
  auto target = string(params, "sessionId", kIdChars);
  if (!target) return fail(std::move(target.error()));
  std::string kind = "message";
  if (params.is_object()) {
    auto it = params.find("kind");
    if (it != params.end() && it->is_string()) {
      kind = it->get<std::string>();
      if (kind != "task" && kind != "message") {
        return fail("INVALID_ARGUMENT", "invalid message kind");
      }
    }
  }
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto message = send_record(db, params, *target, kind);
  if (!message) return fail(std::move(message.error()));
  TRY(tx->commit());
  return nlohmann::json{{"message", repository::to_json(*message)}};
}

Result<nlohmann::json> fail_message(db::model::Database& db, const nlohmann::json& params) {
  auto id = string(params, "messageId", kIdChars);
  if (!id) return fail(std::move(id.error()));
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto error = string(params, "error", kErrorChars);
  if (!error) return fail(std::move(error.error()));
  TRY(repository::fail_queued(db, *id, *error));
  auto message = repository::get(db, *id);
  if (!message) return fail(std::move(message.error()));
  if (*message && (*message)->status == "failed") {
    // Records the completion owed to the sender in the same transaction as the end status; a
    // repeated fail finds it already recorded.
    auto owed = settlement::callback(db, **message);
    if (!owed) return fail(std::move(owed.error()));
  }
  TRY(tx->commit());
  return nlohmann::json{{"ok", true}};
}

Result<nlohmann::json> settle(db::model::Database& db, const nlohmann::json& params) {
  auto turn = string(params, "turnId", kIdChars);
  if (!turn) return fail(std::move(turn.error()));
  auto recorded = settlement::settle_turn(db, *turn);
  if (!recorded) return fail(std::move(recorded.error()));
  return nlohmann::json{{"callback", message_or_null(*recorded)}};
}

Result<nlohmann::json> cancel(db::model::Database& db, const nlohmann::json& params) {
  auto session_id = string(params, "sessionId", kIdChars);
  if (!session_id) return fail(std::move(session_id.error()));
  if (auto title = repository::title(db, *session_id); !title)
    return fail(std::move(title.error()));
  const auto message_id = raw_string(params, "messageId");
  if (message_id) {
    auto named = repository::get(db, *message_id);
    if (!named) return fail(std::move(named.error()));
    if (!*named) return fail("NOT_FOUND", "session message");
    if ((*named)->target_session_id != *session_id) {
      return fail("PERMISSION_DENIED", "message belongs to another session");
    }
  }
  const auto plugin_filter = raw_string(params, "pluginId");
  const auto source_filter = raw_string(params, "sourceSessionId");
  auto candidates = repository::cancel_candidates(
      db, *session_id, message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
  if (!candidates) return fail(std::move(candidates.error()));

  nlohmann::json cancelled = nlohmann::json::array();
  nlohmann::json running = nlohmann::json::array();
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (auto& m : *candidates) {
    if ((plugin_filter && *plugin_filter != m.plugin_id) ||
        (source_filter && *source_filter != m.source_session_id)) {
      if (message_id) return fail("PERMISSION_DENIED", "cannot cancel another sender's message");
      continue;
    }
    if (m.status == "running") {
      if (m.turn_id) running.push_back(*m.turn_id);
      continue;
    }
    if (m.status != "queued") continue;
    TRY(repository::delete_queue_entries(db, m.id));
    const int64_t now = db::now_ms();
    auto changed = repository::cancel_queued(db, m.id, now);
    if (!changed) return fail(std::move(changed.error()));
    m.status = "cancelled";
    m.updated_at = db::ms_to_ts(now);
    auto owed = settlement::callback(db, m);
    if (!owed) return fail(std::move(owed.error()));
    cancelled.push_back(m.id);
  }
  TRY(tx->commit());
  return nlohmann::json{{"sessionId", *session_id},
                        {"cancelled", true},
                        {"sessionRetained", true},
                        {"messageIds", std::move(cancelled)},
                        {"runningTurnIds", std::move(running)}};
}

Result<nlohmann::json> read_message(db::model::Database& db, const nlohmann::json& params) {
  auto id = string(params, "messageId", kIdChars);
  if (!id) return fail(std::move(id.error()));
  auto message = repository::get(db, *id);
  if (!message) return fail(std::move(message.error()));
  return nlohmann::json{{"message", message_or_null(*message)}};
}

Result<nlohmann::json> pending(db::model::Database& db, const nlohmann::json& params) {
  const auto session_id = raw_string(params, "sessionId");
  auto list = repository::pending_callbacks(
      db, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
  if (!list) return fail(std::move(list.error()));
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : *list) messages.push_back(repository::to_json(m));
  return nlohmann::json{{"messages", std::move(messages)}};
}

Result<nlohmann::json> status(db::model::Database& db, const nlohmann::json& params) {
  auto session_id = string(params, "sessionId", kIdChars);
  if (!session_id) return fail(std::move(session_id.error()));
  return projections::summary(db, *session_id);
}

}  // namespace

Result<repository::Message> send_record(db::model::Database& db, const nlohmann::json& params,
                                        std::string_view target_session_id, std::string_view kind) {
  auto source = string(params, "sourceSessionId", kIdChars);
  if (!source) return fail(std::move(source.error()));
  auto plugin = string(params, "pluginId", kIdChars);
  if (!plugin) return fail(std::move(plugin.error()));
  auto content = string(params, "content", kContentChars);
  if (!content) return fail(std::move(content.error()));
  auto key = string(params, "idempotencyKey", kIdChars);
  if (!key) return fail(std::move(key.error()));
  const bool notify = notify_flag(params);

  auto stored = repository::existing(db, *plugin, *source, *key);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    const auto& m = **stored;
    if (m.target_session_id == target_session_id && m.content == *content && m.kind == kind &&
        m.notify_on_completion == notify) {
      return std::move(**stored);
    }
    return fail("IDEMPOTENCY_CONFLICT", "key was already used for another message");
  }
  if (target_session_id == *source) {
    return fail("INVALID_ARGUMENT", "cannot send a session message to itself");
  }
  TRY(require_agent_mode(db, *source));
  TRY(require_agent_mode(db, target_session_id));
  auto ceiling = permissions::effective_mode(db, *source);
  if (!ceiling) return fail(std::move(ceiling.error()));
  if (auto s = permissions::check_target(db, target_session_id, *ceiling); !s)
    return fail(std::move(s.error()));
  auto queued = repository::queued_for_target(db, target_session_id);
  if (!queued) return fail(std::move(queued.error()));
  if (*queued >= kInboxLimit) return fail("AGENT_BUSY", "target session inbox is full");

  const int64_t now_ms = db::now_ms();
  const std::string now = db::ms_to_ts(now_ms);
  repository::Message m;
  m.id = text::new_uuid_v4();
  auto source_title = repository::title(db, *source);
  if (!source_title) return fail(std::move(source_title.error()));
  auto target_title = repository::title(db, target_session_id);
  if (!target_title) return fail(std::move(target_title.error()));
  const auto source_turn = raw_string(params, "sourceTurnId");
  auto hops = remaining_hops(
      db, *source, source_turn ? std::optional<std::string_view>(*source_turn) : std::nullopt);
  if (!hops) return fail(std::move(hops.error()));

  m.plugin_id = std::move(*plugin);
  m.source_session_id = std::move(*source);
  m.source_title = std::move(*source_title);
  m.target_session_id = std::string(target_session_id);
  m.target_title = std::move(*target_title);
  m.kind = std::string(kind);
  m.content = std::move(*content);
  m.status = "queued";
  m.notify_on_completion = notify;
  m.created_at = now;
  m.updated_at = now;
  m.remaining_hops = *hops;
  m.permission_ceiling = std::move(*ceiling);
  TRY(repository::insert(db, m, *key, now_ms));
  return m;
}

Result<nlohmann::json> spawn(db::model::Database& db, const nlohmann::json& params) {
  auto source = string(params, "sourceSessionId", kIdChars);
  if (!source) return fail(std::move(source.error()));
  auto plugin = string(params, "pluginId", kIdChars);
  if (!plugin) return fail(std::move(plugin.error()));
  auto key = string(params, "idempotencyKey", kIdChars);
  if (!key) return fail(std::move(key.error()));
  auto content = string(params, "content", kContentChars);
  if (!content) return fail(std::move(content.error()));

  auto stored = repository::existing(db, *plugin, *source, *key);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    const auto& m = **stored;
    if (m.content != *content || m.kind != "task") return fail("IDEMPOTENCY_CONFLICT", "");
    return nlohmann::json{{"message", repository::to_json(m)}, {"sessionId", m.target_session_id}};
  }

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto worker = repository::is_worker(db, *source);
  if (!worker) return fail(std::move(worker.error()));
  if (*worker) {
    return fail("PERMISSION_DENIED",
                "workers may message existing sessions but cannot create further "
                "workers");
  }
  auto active = repository::active_workers(db, *source, *plugin);
  if (!active) return fail(std::move(active.error()));
  if (active->of_sender >= kWorkersPerSender || active->of_plugin >= kWorkersPerPlugin) {
    return fail("LIMIT_EXCEEDED", "active worker limit reached");
  }
  sessions::SessionReadOptions sender_read;
  sender_read.message_limit = 1;
  sender_read.content_limit = 1;
  auto sender = sessions::get_session_with_options(db, *source, sender_read);
  if (!sender) return fail(std::move(sender.error()));
  if (!*sender) return fail("NOT_FOUND", "parent session");
  const auto& sender_summary = (*sender)->summary;

  sessions::SessionCreateOptions options;
  const auto title = raw_string(params, "title");
  options.title = std::string(
      text::clip_chars(title ? std::string_view(*title) : text::trim(*content), kWorkerTitleChars));
  options.mode = "agent";
  options.provider_id = raw_string(params, "providerId");
  options.model_id = raw_string(params, "modelId");
  options.project_path = sender_summary.project_path;
  options.thinking_level = sender_summary.thinking_level;
  options.permission_mode = sender_summary.permission_mode;
  auto created = sessions::create_session_with_options(db, options);
  if (!created) return fail(std::move(created.error()));
  if (auto s = repository::insert_link(db, created->id, *source, *plugin, db::now_ms()); !s) {
    return fail(std::move(s.error()));
  }
  auto message = send_record(db, params, created->id, "task");
  if (!message) return fail(std::move(message.error()));
  TRY(tx->commit());
  return nlohmann::json{{"message", repository::to_json(*message)}, {"sessionId", created->id}};
}

Result<nlohmann::json> handle(db::model::Database& db, std::string_view method,
                              const nlohmann::json& params) {
  if (method == "session.collaboration.send") return send(db, params);
  if (method == "session.collaboration.spawn") return spawn(db, params);
  if (method == "session.collaboration.fail") return fail_message(db, params);
  if (method == "session.collaboration.settle") return settle(db, params);
  if (method == "session.collaboration.cancel") return cancel(db, params);
  if (method == "session.collaboration.message") return read_message(db, params);
  if (method == "session.collaboration.pending") return pending(db, params);
  if (method == "session.collaboration.status") return status(db, params);
  if (method == "session.collaboration.result") return projections::result(db, params);
  if (method == "session.collaboration.list") return projections::list(db);
  return fail("NOT_FOUND", "unknown session collaboration operation");
}

}  // namespace session_collaboration
