#include "providers/repository.h"

namespace providers::repository {

Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id) {
  auto stmt = db.conn.prepare_cached("SELECT 1 FROM providers WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, provider_id); !st) return fail(std::move(st.error()));
  return stmt->step();
}

}  // namespace providers::repository
