#include "scheduled/project.h"

#include <optional>

#include "db/projects.h"
#include "scheduled/automation.h"
#include "timestamps.h"

namespace scheduled::project {

Result<std::vector<ScheduledTask>> bound_tasks(db::model::Database& db, std::string_view path) {
  std::vector<ScheduledTask> bound;
  const std::optional<std::string> project = db::repositories::canonical_project_path(path);
  if (!project) return bound;
  auto tasks = list_tasks(db);
  if (!tasks) return fail(std::move(tasks.error()));
  for (ScheduledTask& t : *tasks) {
    // `workspace_path` is already canonical (task_from_row).
    if (t.workspace_path == project) bound.push_back(std::move(t));
  }
  return bound;
}

Result<std::vector<std::string>> bound_task_ids(db::model::Database& db, std::string_view path) {
  auto tasks = bound_tasks(db, path);
  if (!tasks) return fail(std::move(tasks.error()));
  std::vector<std::string> ids;
  for (ScheduledTask& t : *tasks) ids.push_back(std::move(t.id));
  return ids;
}

Result<bool> has_running_tasks(db::model::Database& db, std::string_view path) {
  auto tasks = bound_tasks(db, path);
  if (!tasks) return fail(std::move(tasks.error()));
  for (const ScheduledTask& t : *tasks) {
    auto running = automation::running(db, t.id);
    if (!running) return fail(std::move(running.error()));
    if (*running) return true;
  }
  return false;
}

Status pause(db::model::Database& db, std::string_view path) {
  auto tasks = bound_tasks(db, path);
  if (!tasks) return fail(std::move(tasks.error()));
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (const ScheduledTask& t : *tasks) {
    auto done = db.conn.execute_cached(
        "UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2", db::now_ms(),
        t.id);
    if (!done) return fail(std::move(done.error()));
  }
  return tx->commit();
}

}  // namespace scheduled::project
