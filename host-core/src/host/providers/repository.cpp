#include "providers/repository.h"

namespace providers::repository {

Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id) {
  auto stmt = db.conn.prepare_cached("SELECT 1 FROM providers WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, provider_id); !st) return fail(std::move(st.error()));
  return stmt->step();
}

Result<std::vector<std::optional<std::string>>> provider_secret_refs(db::model::Database& db) {
  auto stmt = db.conn.prepare_cached("SELECT secret_ref FROM providers");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::optional<std::string>> refs;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto ref = stmt->get_opt_text(0);
    if (!ref) return fail(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

}  // namespace providers::repository
