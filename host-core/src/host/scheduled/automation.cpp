#include "scheduled/automation.h"

namespace scheduled::automation {

Status recover(db::model::Database& db) {
  auto count = db.conn.query_i64("SELECT COUNT(*) FROM scheduled_tasks");
  if (!count) return fail(std::move(count.error()));
  return {};
}

}  // namespace scheduled::automation
