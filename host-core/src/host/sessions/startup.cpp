#include "sessions/startup.h"

#include <nlohmann/json.hpp>

namespace sessions {

Result<std::vector<SessionSummary>> list_sessions(db::model::Database& db) {
  auto stmt = db.conn.prepare_cached(
      "SELECT id FROM sessions WHERE deleted_at IS NULL ORDER BY updated_at DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<SessionSummary> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto id = stmt->get_text(0);
    if (!id) return fail(std::move(id.error()));
    out.push_back({std::move(*id)});
  }
  return out;
}

Result<size_t> recover_orphaned_sessions(db::model::Database&) { return size_t{0}; }

Result<std::vector<std::pair<std::string, nlohmann::json>>> recover_inflight_messages(
    db::model::Database&, bool) {
  return std::vector<std::pair<std::string, nlohmann::json>>{};
}

}  // namespace sessions
