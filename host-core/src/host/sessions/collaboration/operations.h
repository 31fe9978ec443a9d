// The collaboration methods: one agent session (the sender), acting for a plug-in, sends a task
// or a message to another agent session, spawns a worker session and hands it a task, fails or
// cancels queued messages, settles the message a finished turn worked on, and reads messages,
// pending completion callbacks and the projections (projections.h).
//
// These operations only record a message as queued; the desktop puts it into the target's turn
// queue, the turn that runs it claims it and its end settles it (settlement.h). Cancelling is the
// one place that touches the turn queue: it deletes the entries of what it cancels.
//
// Replays: the plug-in, the sender and the idempotency key identify a message. A repeated send
// with the same target, content, kind and notify flag returns the stored message before any
// other check (so a full inbox or a sender that left Agent mode since does not refuse it); a
// repeated spawn with the same content returns the first worker and message.
//
// Bounds: at most eight queued messages per target; a sender may have four active workers of a
// plug-in and a plug-in sixteen; workers do not spawn; hop counts (hops.h).
// The counting checks and the writes they guard are one deferred transaction, so send, spawn,
// fail and cancel leave nothing of a failed call behind (a refused spawn leaves no worker
// session, link or message).
//
// Failures are texts beginning with a code word, mapped by rpc::session_collaboration_rpc_err:
//   "NOT_FOUND: unknown session collaboration operation", "INVALID_ARGUMENT: invalid message
//   kind", "IDEMPOTENCY_CONFLICT: key was already used for another message",
//   "IDEMPOTENCY_CONFLICT" (spawn's replay), "INVALID_ARGUMENT: cannot send a session message to
//   itself", "PERMISSION_DENIED: session communication requires Agent mode", "AGENT_BUSY: target
//   session inbox is full", "PERMISSION_DENIED: workers may message existing sessions but cannot
//   create further workers", "LIMIT_EXCEEDED: active worker limit reached", "NOT_FOUND: parent
//   session", "NOT_FOUND: session message", "PERMISSION_DENIED: message belongs to another
//   session", "PERMISSION_DENIED: cannot cancel another sender's message"; the parameter texts
//   (params.h); the texts of the operations used unchanged; storage texts (no code word).
//
// Thread safety: the caller holds the application state lock for the whole call; everything runs
// synchronously on the one connection.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/collaboration_messages.h"
#include "db/model.h"
#include "error.h"

namespace session_collaboration {

inline constexpr size_t kIdChars = 256;
inline constexpr size_t kContentChars = 65536;
inline constexpr size_t kErrorChars = 2000;
inline constexpr int64_t kInboxLimit = 8;
inline constexpr int64_t kWorkersPerSender = 4;
inline constexpr int64_t kWorkersPerPlugin = 16;
inline constexpr size_t kWorkerTitleChars = 80;

// The one entry point of the `session.collaboration.` methods: the method's result object.
Result<nlohmann::json> handle(db::model::Database& db, std::string_view method,
                              const nlohmann::json& params);

// Stores (or replays) a message of `kind` from the params' sender to `target_session_id`. Opens no
// transaction: callers run it inside theirs.
Result<repository::Message> send_record(db::model::Database& db, const nlohmann::json& params,
                                        std::string_view target_session_id, std::string_view kind);

// The body of session.collaboration.spawn: {"message", "sessionId"}.
Result<nlohmann::json> spawn(db::model::Database& db, const nlohmann::json& params);

}  // namespace session_collaboration
