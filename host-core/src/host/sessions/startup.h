// The two recovery sweeps that start-up runs while the application state opens. (The list of
// known sessions for the scratch and review sweeps is sessions::list_sessions, rows.h.)
// Called under the application-state lock, or before requests are served.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace sessions {

// Creates a session row for every transcript that has none; returns how many were restored.
// Not built yet (it comes with the index repair): restores nothing and answers 0.
Result<size_t> recover_orphaned_sessions(db::model::Database& db);

// Turns every in-flight reply checkpoint into a stored message; returns (session id, message)
// pairs. Not built yet (it comes with in-flight checkpoints): recovers nothing.
Result<std::vector<std::pair<std::string, nlohmann::json>>> recover_inflight_messages(
    db::model::Database& db, bool force);

}  // namespace sessions
