#include "db/sessions.h"

namespace db::sessions {

Result<int64_t> count_live_sessions(model::Database& db) {
  return db.conn.query_i64("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL");
}

Result<std::vector<std::string>> live_session_ids(model::Database& db) {
  auto stmt = db.conn.prepare_cached(
      "SELECT id FROM sessions WHERE deleted_at IS NULL ORDER BY updated_at DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto id = stmt->get_text(0);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace db::sessions
