#include "sessions/turns.h"

#include <sqlite3.h>

#include <limits>

#include "db/turns.h"
#include "json/writer.h"
#include "sessions/inflight.h"
#include "sessions/message_index.h"
#include "sessions/recovery.h"
#include "sessions/usage_accounting.h"
#include "text/uuid.h"
#include "timestamps.h"
#include "transcripts/side_files.h"

namespace sessions {
namespace {

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> i64_member(const std::optional<nlohmann::json>& doc, const char* key) {
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

}  // namespace

Result<std::string> begin_turn(db::model::Database& db, std::string_view session_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id) {
  std::string id = text::new_uuid_v4();
  auto inserted =
      db::turns::insert_running(db.conn, id, session_id, provider_id, model_id, db::now_ms());
  if (!inserted) {
    // The one UNIQUE index on turns is the one allowing a single running turn per session (the
    // id is the primary key, which SQLite reports with a code of its own).
    if (inserted.error().sqlite_code == SQLITE_CONSTRAINT_UNIQUE) return fail("AGENT_BUSY", "");
    return fail(std::move(inserted.error()));
  }
  if (*inserted) return id;
  auto exists = db::turns::session_row_exists(db.conn, session_id);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return fail("AGENT_BUSY", "");
  return fail(err_coded("SESSION_NOT_FOUND", "session not found: " + std::string(session_id)));
}

Result<EndTurnResult> end_turn_settling(db::model::Database& db, std::string_view turn_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error_code,
                                        const std::optional<nlohmann::json>& usage,
                                        bool create_notification, bool recover_inflight) {
  const std::string normalized =
      status == "error" || status == "aborted" || status == "completed" ? std::string(status)
                                                                        : "completed";
  auto stored_text = db::turns::usage_json(db.conn, turn_id);
  if (!stored_text) return fail(std::move(stored_text.error()));
  auto stored = usage::read_stored_usage(*stored_text);
  if (!stored) return fail(std::move(stored.error()));
  std::optional<nlohmann::json> current =
      usage ? std::optional<nlohmann::json>(usage::merge_usage(*stored, *usage)) : *stored;
  const auto input_tokens = i64_member(current, "inputTokens");
  const auto output_tokens = i64_member(current, "outputTokens");
  std::optional<std::string> current_text;
  if (current) current_text = json::to_compact(*current);

  auto session = db::turns::session_of(db.conn, turn_id);
  if (!session) return fail(std::move(session.error()));

  EndTurnResult out;
  {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    auto changed = db::turns::end_running(db.conn, turn_id,
                                          {.status = normalized,
                                           .error_code = optional_view(error_code),
                                           .ended_at = db::now_ms(),
                                           .input_tokens = input_tokens,
                                           .output_tokens = output_tokens,
                                           .usage_json = optional_view(current_text)});
    if (!changed) return fail(std::move(changed.error()));
    out.ok = *changed;
    if (!current || *changed) {
      if (create_notification && *changed) {
        auto n = notifications::insert_for_terminal_turn(db.conn, turn_id, normalized, error_code);
        if (!n) return fail(std::move(n.error()));
        out.notification = std::move(*n);
      }
    } else if (current->is_object() && current->contains("operations")) {
      if (auto s = db::turns::store_usage(db.conn, turn_id, input_tokens, output_tokens,
                                          *current_text);
          !s) {
        return fail(std::move(s.error()));
      }
    }
    TRY(tx->commit());
  }

  // The checkpoint is settled after the commit: the turn has ended even if this fails.
  if (!*session) return out;
  const std::string& session_id = **session;
  if (recover_inflight) {
    auto recovered = recover_inflight_message(db, session_id, true);
    if (!recovered) return fail(std::move(recovered.error()));
    out.recovered = std::move(*recovered);
    return out;
  }
  if (normalized == "aborted") return out;
  auto checkpoint = transcripts::read_inflight(db.root, session_id);
  if (!checkpoint) return fail(std::move(checkpoint.error()));
  if (!*checkpoint) return out;
  const std::string& message_id = (*checkpoint)->message.id;
  auto indexed = message_indexed(db.conn, session_id, message_id);
  if (!indexed) return fail(std::move(indexed.error()));
  if (!*indexed) return out;
  auto streaming = streaming_assistant_indexed(db, session_id, message_id);
  if (!streaming) return fail(std::move(streaming.error()));
  if (!*streaming) {
    if (auto s = transcripts::remove_inflight(db.root, session_id); !s)
      return fail(std::move(s.error()));
  }
  return out;
}

Result<bool> session_has_running_turn(db::model::Database& db, std::string_view session_id) {
  return db::turns::has_running(db.conn, session_id);
}

Result<std::optional<std::string>> abort_running_turn(db::model::Database& db,
                                                      std::string_view session_id) {
  auto running = db::turns::running_turn(db.conn, session_id);
  if (!running) return fail(std::move(running.error()));
  if (!*running) return std::optional<std::string>();
  auto ended = end_turn_settling(db, **running, "aborted", std::string("TURN_ABORTED"),
                                 std::nullopt, false, false);
  if (!ended) return fail(std::move(ended.error()));
  return std::move(*running);
}

Result<std::map<std::string, std::string>> owning_turns_for(
    db::model::Database& db, std::string_view session_id, const std::vector<UiMessage>& messages) {
  auto links = db::turns::index_turn_links(db.conn, session_id);
  if (!links) return fail(std::move(links.error()));
  std::map<std::string, std::string> out;
  for (const auto& m : messages) {
    auto node = links->extract(m.id);
    if (!node) continue;
    out.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return out;
}

}  // namespace sessions
