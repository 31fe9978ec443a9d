// The statements of the collaboration operations beyond the message store
// (db/collaboration_messages.h): worker links (`session_collaboration_links`), the inbox and
// worker counts that bound them, and cancelling queued messages with their turn-queue entries.
//
// A link row makes a session a worker of the session that spawned it inside one plug-in; it goes
// only with its session row (cascade). An active worker is a linked session with a running turn
// or a queued or running message addressed to it.
//
// Failures are SQLite's texts unchanged. None of the functions opens a transaction.
//
// Thread safety: none of its own; callers hold the application state lock, which owns the one
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/collaboration_messages.h"
#include "db/model.h"
#include "error.h"

namespace session_collaboration::repository {

// Messages addressed to the session that wait in its inbox (status queued).
Result<int64_t> queued_for_target(db::model::Database& db, std::string_view target_session_id);

// Whether the session is a worker (has a link row).
Result<bool> is_worker(db::model::Database& db, std::string_view session_id);

struct ActiveWorkers {
  int64_t of_sender = 0;  // the sender's active workers of the plug-in
  int64_t of_plugin = 0;  // all active workers of the plug-in
};
Result<ActiveWorkers> active_workers(db::model::Database& db, std::string_view sender_session_id,
                                     std::string_view plugin_id);

Status insert_link(db::model::Database& db, std::string_view worker_session_id,
                   std::string_view creator_session_id, std::string_view plugin_id,
                   int64_t created_at);

// The session's queued and running messages (only `message_id` when given), in no set order.
Result<std::vector<Message>> cancel_candidates(db::model::Database& db,
                                               std::string_view target_session_id,
                                               std::optional<std::string_view> message_id);

// Removes the turn-queue entries that deliver the message.
Status delete_queue_entries(db::model::Database& db, std::string_view message_id);

// Moves a queued message to cancelled. False when it was no longer queued.
Result<bool> cancel_queued(db::model::Database& db, std::string_view message_id, int64_t now);

}  // namespace session_collaboration::repository
