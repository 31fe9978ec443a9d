// Scheduled tasks bound to a project folder: what removing a project needs to know about them
// and do to them.
//
// A task is bound to a project when its `workspacePath` (tasks.h: the canonical project path,
// db/projects.h, of the configuration's text) equals the project's canonical path byte for byte,
// so a task bound through a link or with a trailing slash is found. A task without a text
// `workspacePath` is bound to no project. A run is in progress while automation.h's `running`
// says so.
//
// Failures are SQLite's own texts (or the column reading texts of db/statement.h), passed on
// unchanged; the first one ends the call.
//
// Thread safety: none of their own. They run on the host's single connection and rely on the
// caller holding the application state's lock for the whole call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "scheduled/tasks.h"

namespace scheduled::project {

// The tasks bound to the folder, newest created first. None for a blank path.
Result<std::vector<ScheduledTask>> bound_tasks(db::model::Database& db, std::string_view path);
// Their ids, in the same order.
Result<std::vector<std::string>> bound_task_ids(db::model::Database& db, std::string_view path);

// True when a task bound to the folder has a run in progress.
Result<bool> has_running_tasks(db::model::Database& db, std::string_view path);

// Disables every task bound to the folder (enabled = 0, updated_at = now) in one transaction:
// on a failure nothing is disabled. Tasks are kept, never deleted.
Status pause(db::model::Database& db, std::string_view path);

}  // namespace scheduled::project
