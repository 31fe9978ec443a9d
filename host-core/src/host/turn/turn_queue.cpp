#include "turn/turn_queue.h"

#include "db/turn_queue.h"
#include "db/turns.h"
#include "json/writer.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace turn_queue {

const json::RecordFields<VoiceOrigin>& json_record_fields(const VoiceOrigin*) {
  static const json::RecordFields<VoiceOrigin> fields(
      "VoiceOrigin",
      {json::required("callId", &VoiceOrigin::call_id),
       json::required("operationId", &VoiceOrigin::operation_id)},
      {.allow_array = true, .deny_unknown = true});
  return fields;
}

const json::RecordFields<QueuedTurnInput>& json_record_fields(const QueuedTurnInput*) {
  static const json::RecordFields<QueuedTurnInput> fields(
      "QueuedTurnInput",
      {json::optional("id", &QueuedTurnInput::id),
       json::required("sessionId", &QueuedTurnInput::session_id),
       json::required("principal", &QueuedTurnInput::principal),
       json::optional("idempotencyKey", &QueuedTurnInput::idempotency_key),
       json::required("inputHash", &QueuedTurnInput::input_hash),
       json::required("content", &QueuedTurnInput::content),
       json::optional("sessionMessageId", &QueuedTurnInput::session_message_id),
       json::optional("userMessageId", &QueuedTurnInput::user_message_id),
       json::optional("voiceOrigin", &QueuedTurnInput::voice_origin),
       json::optional("attachments", &QueuedTurnInput::attachments),
       json::required("permissionMode", &QueuedTurnInput::permission_mode)},
      {.allow_array = true, .array_defaults = true});
  return fields;
}

json::Value to_json(const QueuedTurn& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["sessionId"] = e.session_id;
  v["principal"] = e.principal;
  if (e.idempotency_key) v["idempotencyKey"] = *e.idempotency_key;
  v["inputHash"] = e.input_hash;
  v["content"] = e.content;
  if (e.session_message_id) v["sessionMessageId"] = *e.session_message_id;
  if (e.user_message_id) v["userMessageId"] = *e.user_message_id;
  if (e.voice_origin)
    v["voiceOrigin"] = {{"callId", e.voice_origin->call_id},
                        {"operationId", e.voice_origin->operation_id}};
  if (e.attachments) v["attachments"] = *e.attachments;
  v["permissionMode"] = e.permission_mode;
  v["position"] = e.position;
  if (e.priority) v["priority"] = *e.priority;
  v["createdAt"] = db::ms_to_ts(e.created_at_ms);
  return v;
}

namespace {

bool valid_voice_id(std::string_view id) {
  return !text::is_blank(id) && id.size() <= kVoiceIdBytes;
}

// Attachments that no longer parse are dropped silently (they are display data); a voice origin
// that no longer reads fails the read, since the entry's origin would otherwise be lost.
Result<QueuedTurn> from_row(db::turn_queue::Row row) {
  QueuedTurn e{.id = std::move(row.id),
               .session_id = std::move(row.session_id),
               .principal = std::move(row.principal),
               .idempotency_key = std::move(row.idempotency_key),
               .input_hash = std::move(row.input_hash),
               .content = std::move(row.content),
               .session_message_id = std::move(row.session_message_id),
               .user_message_id = std::move(row.user_message_id),
               .voice_origin = std::nullopt,
               .attachments = std::nullopt,
               .permission_mode = std::move(row.permission_mode),
               .position = row.position,
               .priority = row.priority,
               .created_at_ms = row.created_at};
  if (row.attachments_json) {
    if (auto v = json::parse(*row.attachments_json)) e.attachments = std::move(*v);
  }
  if (row.voice_origin_json) {
    auto origin = json::read_record<VoiceOrigin>(*row.voice_origin_json);
    if (!origin)
      return fail_text("Conversion error from type Text at index: 13, " + origin.error().message);
    e.voice_origin = std::move(*origin);
  }
  return e;
}

}  // namespace

Result<QueuedTurn> push(db::model::Database& db, const QueuedTurnInput& input) {
  if (input.voice_origin) {
    const bool ok = valid_voice_id(input.voice_origin->call_id) &&
                    valid_voice_id(input.voice_origin->operation_id) && input.user_message_id &&
                    !text::is_blank(*input.user_message_id);
    if (!ok) return fail("INVALID_ARGUMENT", "invalid voice-origin queue metadata");
  }
  auto exists = db::turns::session_row_exists(db.conn, input.session_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists)
    return fail(err_coded("SESSION_NOT_FOUND", "session not found: " + input.session_id));

  if (input.idempotency_key) {
    auto found = db::turn_queue::find_idempotent(db.conn, input.session_id, input.principal,
                                                 *input.idempotency_key);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      if ((*found)->input_hash != input.input_hash) return fail("IDEMPOTENCY_CONFLICT", "");
      return from_row(std::move(**found));
    }
  }

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto fill = db::turn_queue::fill(db.conn, input.session_id);
  if (!fill) return fail(std::move(fill.error()));
  if (fill->count >= kCapacity) return fail("QUEUE_FULL", "");

  db::turn_queue::Row row{
      .id = input.id && !text::is_blank(*input.id) ? *input.id : text::new_uuid_v4(),
      .session_id = input.session_id,
      .principal = input.principal,
      .idempotency_key = input.idempotency_key,
      .input_hash = input.input_hash,
      .content = input.content,
      .attachments_json = input.attachments
                              ? std::optional<std::string>(json::to_compact(*input.attachments))
                              : std::nullopt,
      .permission_mode = input.permission_mode,
      .position = fill->max_position + 1,
      .created_at = db::now_ms(),
      .session_message_id = input.session_message_id,
      .priority = std::nullopt,
      .user_message_id = input.user_message_id,
      .voice_origin_json = input.voice_origin
                               ? std::optional<std::string>(json::to_compact(
                                     {{"callId", input.voice_origin->call_id},
                                      {"operationId", input.voice_origin->operation_id}}))
                               : std::nullopt};
  TRY(db::turn_queue::insert(db.conn, row));
  TRY(tx->commit());

  return QueuedTurn{.id = std::move(row.id),
                    .session_id = input.session_id,
                    .principal = input.principal,
                    .idempotency_key = input.idempotency_key,
                    .input_hash = input.input_hash,
                    .content = input.content,
                    .session_message_id = input.session_message_id,
                    .user_message_id = input.user_message_id,
                    .voice_origin = input.voice_origin,
                    .attachments = input.attachments,
                    .permission_mode = input.permission_mode,
                    .position = row.position,
                    .priority = std::nullopt,
                    .created_at_ms = row.created_at};
}

Result<std::vector<QueuedTurn>> list(db::model::Database& db,
                                     const std::optional<std::string>& session_id) {
  auto rows = db::turn_queue::list(db.conn, session_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<QueuedTurn> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto e = from_row(std::move(row));
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<bool> remove(db::model::Database& db, std::string_view id) {
  return db::turn_queue::remove(db.conn, id);
}

Result<bool> reorder(db::model::Database& db, std::string_view id, bool down) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto entry = db::turn_queue::find(db.conn, id);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry || (*entry)->priority) return false;
  auto next = db::turn_queue::neighbour(db.conn, (*entry)->session_id, (*entry)->position, down);
  if (!next) return fail(std::move(next.error()));
  if (!*next) return false;
  if (auto s = db::turn_queue::set_position(db.conn, id, (*next)->position); !s)
    return fail(std::move(s.error()));
  if (auto s = db::turn_queue::set_position(db.conn, (*next)->id, (*entry)->position); !s)
    return fail(std::move(s.error()));
  TRY(tx->commit());
  return true;
}

Result<std::optional<QueuedTurn>> prioritize(db::model::Database& db, std::string_view id) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto entry = db::turn_queue::find(db.conn, id);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry) return std::optional<QueuedTurn>();
  if ((*entry)->priority) return fail("ALREADY_PRIORITIZED", "");
  auto priority = db::turn_queue::next_priority(db.conn, (*entry)->session_id);
  if (!priority) return fail(std::move(priority.error()));
  if (auto s = db::turn_queue::set_priority(db.conn, id, *priority); !s)
    return fail(std::move(s.error()));
  auto updated = db::turn_queue::find(db.conn, id);
  if (!updated) return fail(std::move(updated.error()));
  if (!*updated) return std::optional<QueuedTurn>();
  auto e = from_row(std::move(**updated));
  if (!e) return fail(std::move(e.error()));
  TRY(tx->commit());
  return std::optional<QueuedTurn>(std::move(*e));
}

}  // namespace turn_queue
