#include "sessions/collaboration/settlement.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "db/messages.h"
#include "db/sessions.h"
#include "db/turns.h"
#include "json/writer.h"
#include "sessions/collaboration/permissions.h"
#include "sessions/turns.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace session_collaboration::settlement {
namespace {

nlohmann::json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Result<std::string> begin_turn(db::model::Database& db, std::string_view session_id,
                               std::string_view message_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto message = repository::get(db, message_id);
  if (!message) return fail(std::move(message.error()));
  if (!*message) return fail("NOT_FOUND", "session message");
  if ((*message)->target_session_id != session_id) {
    return fail("PERMISSION_DENIED", "message belongs to another session");
  }
  if ((*message)->status != "queued") {
    return fail("CONFLICT", "session message already claimed or settled");
  }
  if (auto s = permissions::check_target(db, session_id, (*message)->permission_ceiling); !s)
    return fail(std::move(s.error()));
  auto turn_id = sessions::begin_turn(db, session_id, provider_id, model_id);
  if (!turn_id) return fail(std::move(turn_id.error()));
  auto claimed = repository::claim(db, message_id, *turn_id, db::now_ms());
  if (!claimed) return fail(std::move(claimed.error()));
  if (!*claimed) return fail("CONFLICT", "session message already claimed or settled");
  TRY(tx->commit());
  return std::move(*turn_id);
}

Result<std::optional<repository::Message>> settle_turn(db::model::Database& db,
                                                       std::string_view turn_id) {
  using None = std::optional<repository::Message>;
  auto claimed = repository::by_turn(db, turn_id);
  if (!claimed) return fail(std::move(claimed.error()));
  if (!*claimed) return None();
  auto turn = db::turns::outcome(db.conn, turn_id);
  if (!turn) return fail(std::move(turn.error()));
  if (!*turn) return fail_text("Query returned no rows");

  std::string status;
  std::optional<std::string> result;
  if ((*turn)->status == "completed") {
    status = "completed";
    auto text = db::messages::last_assistant_text(db.conn, turn_id);
    if (!text) return fail(std::move(text.error()));
    if (*text && **text) result = std::string(text::clip_chars(***text, kResultChars));
  } else if ((*turn)->status == "error") {
    status = "failed";
  } else if ((*turn)->status == "aborted") {
    status = "cancelled";
  } else {
    return None();
  }

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = repository::settle(db, (*claimed)->id, status, result, (*turn)->error_code,
                                  db::now_ms());
      !s) {
    return fail(std::move(s.error()));
  }
  auto settled = repository::get(db, (*claimed)->id);
  if (!settled) return fail(std::move(settled.error()));
  if (!*settled) return fail("NOT_FOUND", "settled message");
  auto owed = callback(db, **settled);
  if (!owed) return fail(std::move(owed.error()));
  TRY(tx->commit());
  return std::move(*owed);
}

Result<std::optional<repository::Message>> callback(db::model::Database& db,
                                                    const repository::Message& m) {
  using None = std::optional<repository::Message>;
  if (!m.notify_on_completion || m.kind == "completion") return None();
  const std::string key = "completion:" + m.id;
  auto existing = repository::existing(db, m.plugin_id, m.target_session_id, key);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(*existing);
  auto sender_title = db::sessions::live_title(db.conn, m.source_session_id);
  if (!sender_title) return fail(std::move(sender_title.error()));
  if (!*sender_title) return None();

  nlohmann::json content = {{"error", or_null(m.error)},   {"messageId", m.id},
                            {"result", or_null(m.result)}, {"sessionId", m.target_session_id},
                            {"status", m.status},          {"turnId", or_null(m.turn_id)}};
  repository::Message completion;
  completion.id = text::new_uuid_v4();
  completion.plugin_id = m.plugin_id;
  completion.source_session_id = m.target_session_id;
  completion.source_title = m.target_title;
  completion.target_session_id = m.source_session_id;
  completion.target_title = std::move(**sender_title);
  completion.kind = "completion";
  completion.content = json::to_compact(content);
  completion.status = "queued";
  completion.notify_on_completion = false;
  completion.reply_to_message_id = m.id;
  completion.remaining_hops = m.remaining_hops == std::numeric_limits<int64_t>::min()
                                  ? m.remaining_hops
                                  : m.remaining_hops - 1;
  completion.permission_ceiling = m.permission_ceiling;
  if (auto s = repository::insert(db, completion, key, db::now_ms()); !s)
    return fail(std::move(s.error()));
  auto stored = repository::get(db, completion.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail("NOT_FOUND", "session message");
  return std::move(*stored);
}

}  // namespace session_collaboration::settlement
