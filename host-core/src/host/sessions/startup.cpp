#include "sessions/startup.h"

#include <nlohmann/json.hpp>

#include "db/sessions.h"

namespace sessions {

Result<std::vector<SessionSummary>> list_sessions(db::model::Database& db) {
  auto ids = db::sessions::live_session_ids(db);
  if (!ids) return fail(std::move(ids.error()));
  std::vector<SessionSummary> out;
  out.reserve(ids->size());
  for (auto& id : *ids) out.push_back({std::move(id)});
  return out;
}

Result<size_t> recover_orphaned_sessions(db::model::Database&) { return size_t{0}; }

Result<std::vector<std::pair<std::string, nlohmann::json>>> recover_inflight_messages(
    db::model::Database&, bool) {
  return std::vector<std::pair<std::string, nlohmann::json>>{};
}

}  // namespace sessions
