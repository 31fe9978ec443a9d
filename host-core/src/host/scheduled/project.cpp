#include "scheduled/project.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "db/projects.h"
#include "db/statement.h"
#include "timestamps.h"

namespace scheduled::project {

namespace {

// The canonical form of the task's `workspacePath`, or none when the task has no text there.
std::optional<std::string> task_workspace(const std::string& config_json) {
  nlohmann::json config = nlohmann::json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("workspacePath");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return db::repositories::canonical_project_path(it->get_ref<const std::string&>());
}

}  // namespace

Result<std::vector<std::string>> bound_task_ids(db::model::Database& db, std::string_view path) {
  std::vector<std::string> ids;
  const std::optional<std::string> project = db::repositories::canonical_project_path(path);
  if (!project) return ids;
  auto st = db.conn.prepare_cached(
      "SELECT id, config_json FROM scheduled_tasks ORDER BY created_at DESC");
  if (!st) return fail(std::move(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    db::RowReader row(*st);
    std::string id = row.text(0);
    std::string config = row.text(1);
    if (auto s = row.status(); !s) return fail(std::move(s.error()));
    if (task_workspace(config) == project) ids.push_back(std::move(id));
  }
  return ids;
}

Result<bool> has_running_tasks(db::model::Database& db, std::string_view path) {
  auto ids = bound_task_ids(db, path);
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) {
    auto running = db.conn.query_i64(
        "SELECT EXISTS(SELECT 1 FROM task_runs WHERE task_id = ?1 AND status = 'running')", id);
    if (!running) return fail(std::move(running.error()));
    if (*running != 0) return true;
  }
  return false;
}

Status pause(db::model::Database& db, std::string_view path) {
  auto ids = bound_task_ids(db, path);
  if (!ids) return fail(std::move(ids.error()));
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (const std::string& id : *ids) {
    auto done = db.conn.execute_cached(
        "UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2", db::now_ms(), id);
    if (!done) return fail(std::move(done.error()));
  }
  return tx->commit();
}

}  // namespace scheduled::project
