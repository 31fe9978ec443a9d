// The `sessions` rows, as far as the host needs them before the session subsystem reads and
// writes them itself.
//
// Thread safety: runs on the host's single connection; the caller holds the application state's
// lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace db::sessions {

// How many sessions exist that are not deleted (deleted_at is NULL).
Result<int64_t> count_live_sessions(model::Database& db);

// The ids of the sessions that are not deleted, most recently updated first.
Result<std::vector<std::string>> live_session_ids(model::Database& db);

}  // namespace db::sessions
