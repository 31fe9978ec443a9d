#include "rpc/methods_projects.h"

#include "db/project_groups.h"
#include "db/project_memory.h"
#include "db/projects.h"
#include "json/params.h"
#include "rpc/methods_sessions.h"
#include "scheduled/project.h"
#include "sessions/rows.h"
#include "sessions/turns.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

const JsonRpcError kRunningTasks = rpc_err(1008, "project has running scheduled tasks", "CONFLICT");
const JsonRpcError kRunningSessions = rpc_err(1008, "project has running sessions", "CONFLICT");

}  // namespace

HandlerResult projects_list(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  auto projects = db::repositories::list_projects(st->db);
  if (!projects) return std::unexpected(internal(projects.error()));
  return json{{"projects", *projects}};
}

HandlerResult projects_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  auto id = db::repositories::ensure_project(st->db, *path, /*touch=*/false);
  if (!id) return std::unexpected(invalid_params(id.error()));
  auto row = db::repositories::get_project(st->db, *id);
  if (!row) return std::unexpected(internal(row.error()));
  if (!*row)
    return std::unexpected(rpc_err(1000, "project disappeared after creation", "INTERNAL"));
  return json{{"project", **row}};
}

HandlerResult projects_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto given = require_string(params, "path");
  if (!given) return std::unexpected(std::move(given.error()));
  // Resolved before the lock: it only asks the file system. A folder that no longer exists
  // keeps the text it was given, so its row can still be removed.
  const std::optional<std::string> path = db::repositories::canonical_project_path(*given);
  if (!path) return std::unexpected(required("path"));

  auto st = state->lock();
  auto tasks_running = scheduled::project::has_running_tasks(st->db, *path);
  if (!tasks_running) return std::unexpected(internal(tasks_running.error()));
  if (*tasks_running) return std::unexpected(kRunningTasks);
  auto session_ids = db::repositories::project_session_ids(st->db, *path);
  if (!session_ids) return std::unexpected(internal(session_ids.error()));
  for (const std::string& id : *session_ids) {
    auto running = sessions::session_has_running_turn(st->db, id);
    if (!running) return std::unexpected(internal(running.error()));
    if (*running) return std::unexpected(kRunningSessions);
  }

  // Nothing has changed up to here; from now on every step stays done when a later one fails.
  auto group = db::project_groups::stored_project_group_for_path(st->db, *path);
  if (!group) return std::unexpected(internal(group.error()));
  if (*group) {
    if ((*group)->roots.size() <= 1) {
      if (auto gone = db::project_groups::delete_project_group_record(st->db, (*group)->id); !gone)
        return std::unexpected(internal(gone.error()));
    } else if (auto left =
                   db::project_groups::remove_project_from_group(st->db, (*group)->id, *path);
               !left) {
      return std::unexpected(internal(left.error()));
    }
  }
  if (auto paused = scheduled::project::pause(st->db, *path); !paused)
    return std::unexpected(internal(paused.error()));
  int64_t sessions_removed = 0;
  auto deleted = sessions::delete_sessions(st->db, *session_ids);
  if (!deleted) return std::unexpected(internal(deleted.error()));
  for (size_t i = 0; i < session_ids->size(); ++i) {
    if (!(*deleted)[i]) continue;
    drop_session_side_data(*st, (*session_ids)[i]);
    ++sessions_removed;
  }
  auto removed = db::repositories::delete_project(st->db, *path);
  if (!removed) return std::unexpected(internal(removed.error()));
  if (auto forgotten = db::repositories::delete_project_memory(st->db, *path); !forgotten)
    return std::unexpected(internal(forgotten.error()));
  return json{{"removed", *removed}, {"sessionsRemoved", sessions_removed}};
}

HandlerResult project_memory_get(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  auto memory = db::repositories::get_project_memory(st->db, *path);
  if (!memory) return std::unexpected(invalid_params(memory.error()));
  return json{{"memory", *memory}};
}

HandlerResult project_memory_set(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  // An `entries` key, null included, chooses the entry list over free text.
  Result<db::model::ProjectMemoryRecord> stored = [&]() -> Result<db::model::ProjectMemoryRecord> {
    if (const json* entries = ::json::member(params, "entries"))
      return db::repositories::set_project_memory_entries(st->db, *path, *entries);
    auto content = ::json::get_string(params, "content");
    if (!content) return fail_text("content required");
    return db::repositories::set_project_memory(st->db, *path, *content);
  }();
  if (!stored) return std::unexpected(invalid_params(stored.error()));
  return json{{"memory", *stored}};
}

}  // namespace rpc::methods
