// The turn queue: per session, the user turns the desktop accepted but has not started yet
// (message text, attachments, the permission mode to run with, and who queued it). The host
// only stores and orders entries; the desktop takes them out (remove) when it starts one.
//
// Order within a session: prioritised entries first, by priority ascending (an entry
// prioritised later runs after those prioritised earlier), then the others by position
// ascending. Positions are fixed at push (largest + 1) and change only by reorder, which swaps
// with the nearest non-prioritised neighbour; priorities never change once set. Neither is ever
// renumbered, so gaps left by removed entries stay.
//
// A push with an idempotency key already used by the same principal in the session answers the
// stored entry when the input hash matches (before the capacity check, so a repeated push
// succeeds even on a full queue) and fails "IDEMPOTENCY_CONFLICT" when it does not. A session
// holds at most kCapacity entries, prioritised ones included.
//
// Failures (exact texts): "INVALID_ARGUMENT: invalid voice-origin queue metadata",
// "session not found: <id>" (code SESSION_NOT_FOUND), "IDEMPOTENCY_CONFLICT", "QUEUE_FULL",
// "ALREADY_PRIORITIZED", "invalid voice origin in turn_queue row <id>: <reader text>" (a stored
// voice origin that no longer reads), and SQLite's texts (a given id that exists already fails the
// insert). Push, reorder and prioritize are one transaction each, so a failure leaves nothing
// behind.
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"

namespace turn_queue {

inline constexpr int64_t kCapacity = 8;
// Longest callId / operationId of a voice origin, in bytes of the text as received.
inline constexpr size_t kVoiceIdBytes = 128;

// The voice call a turn came from. Reading refuses any key but these two.
struct VoiceOrigin {
  std::string call_id;       // "callId"
  std::string operation_id;  // "operationId"

  bool operator==(const VoiceOrigin&) const = default;
};

// The parameters of a push. Reading needs sessionId, principal, inputHash, content and
// permissionMode; the rest may be absent (null counts as absent).
struct QueuedTurnInput {
  std::optional<std::string> id;  // blank or absent: a new UUID v4; else kept as received
  std::string session_id;         // "sessionId"
  std::string principal;
  std::optional<std::string> idempotency_key;  // "idempotencyKey"; empty counts as given
  std::string input_hash;                      // "inputHash"
  std::string content;
  std::optional<std::string> session_message_id;  // "sessionMessageId"
  std::optional<std::string> user_message_id;     // "userMessageId"
  std::optional<VoiceOrigin> voice_origin;        // "voiceOrigin"
  std::optional<json::Value> attachments;         // any JSON value, stored as compact text
  std::string permission_mode;                    // "permissionMode", stored unchecked
};

// One stored entry as the desktop sees it.
struct QueuedTurn {
  std::string id;
  std::string session_id;
  std::string principal;
  std::optional<std::string> idempotency_key;
  std::string input_hash;
  std::string content;
  std::optional<std::string> session_message_id;
  std::optional<std::string> user_message_id;
  std::optional<VoiceOrigin> voice_origin;
  std::optional<json::Value> attachments;
  std::string permission_mode;
  int64_t position = 0;
  std::optional<int64_t> priority;
  int64_t created_at_ms = 0;  // written as "createdAt", RFC 3339 UTC with milliseconds and Z
};

const json::RecordFields<VoiceOrigin>& json_record_fields(const VoiceOrigin*);
const json::RecordFields<QueuedTurnInput>& json_record_fields(const QueuedTurnInput*);

// The entry's JSON object: absent optional values are left out, never written as null.
json::Value to_json(const QueuedTurn& entry);

Result<QueuedTurn> push(db::model::Database& db, const QueuedTurnInput& input);
// The session's entries, or every session's grouped by session id ascending, in queue order.
// One row that cannot be read fails the whole list; stored attachments that are not JSON are
// left out.
Result<std::vector<QueuedTurn>> list(db::model::Database& db,
                                     const std::optional<std::string>& session_id);
// True when an entry was deleted.
Result<bool> remove(db::model::Database& db, std::string_view id);
// True when the entry moved one place; false (nothing written) for an unknown or prioritised
// entry or one without a neighbour in that direction.
Result<bool> reorder(db::model::Database& db, std::string_view id, bool down);
// The entry with its new priority; none when no entry has the id.
Result<std::optional<QueuedTurn>> prioritize(db::model::Database& db, std::string_view id);

}  // namespace turn_queue
