// What start-up needs of the session subsystem: the list of known sessions (for the scratch and
// review sweeps) and the two recovery sweeps run while the application state opens.
// Called under the application-state lock, or before requests are served.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/model.h"
#include "error.h"

namespace sessions {

struct SessionSummary {
  std::string id;
};

// Every session that is not deleted, most recently updated first.
Result<std::vector<SessionSummary>> list_sessions(db::model::Database& db);

// Creates a session row for every transcript that has none; returns how many were restored.
// Session rows are written by the session subsystem, which this host does not have yet, so
// there is nothing to restore from and the count is 0.
Result<size_t> recover_orphaned_sessions(db::model::Database& db);

// Turns every in-flight reply checkpoint into a stored message; returns (session id, message)
// pairs. Nothing to recover until the session subsystem stores messages.
Result<std::vector<std::pair<std::string, nlohmann::json>>> recover_inflight_messages(
    db::model::Database& db, bool force);

}  // namespace sessions
