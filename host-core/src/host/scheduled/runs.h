// Runs of scheduled tasks: the rows of `task_runs` and the `TaskRun` record.
//
// A run is begun `running` and finished once, as completed, error or aborted; a finished run
// never changes again. Nothing here finishes a run on its own: a run stays running until its
// caller reports the end, or until the next start-up's maintenance aborts it. A run's session
// is cleared when the session row is deleted; a task's runs go with the task.
//
// Failures: SQLite's texts (and db/statement.h's column texts), passed through.
//
// Thread safety: none of their own; the host's single connection, under the application
// state's lock held by the caller (which is what keeps two runs of one task from both seeing
// none running).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"

namespace scheduled {

inline constexpr int64_t kMaxRunsListed = 200;

struct TaskRun {
  std::string id;
  std::string task_id;
  std::optional<std::string> session_id;
  std::string status;  // running, completed, error or aborted
  std::optional<std::string> error_code;
  std::string started_at;  // RFC 3339 "Z" texts of the row's milliseconds
  std::optional<std::string> ended_at;
  // The hosts its commands were refused because nobody is there to answer for one in neither
  // host list: {host, port, why, howToAllow} each, in the order met.
  std::vector<json::Value> refused_hosts;
};

// Key-value namespace of the refused hosts of runs (key: the run's id; a list of the entries
// above). Kept beside the row because a run's record has no column for them; removed with the
// task's runs.
inline constexpr std::string_view kRunRefusedHostsNs = "taskRunRefusedHosts";

// All seven keys, absent values as null, plus refusedHosts when not empty; keys sorted.
json::Value to_json_value(const TaskRun& run);

// The columns id, task_id, session_id, status, error_code, started_at, ended_at of the
// statement's current row.
Result<TaskRun> run_from_row(const db::Statement& st);

// Records the task's `last_run_at` and a new running run in one transaction (a failure leaves
// neither); returns the run's id.
Result<std::string> begin_run(db::model::Database& db, std::string_view task_id,
                              std::optional<std::string_view> session_id);

// Finishes a running run: a status other than error, aborted or completed is stored as
// completed. False when the run is unknown or no longer running (it is left unchanged).
Result<bool> finish_run(db::model::Database& db, std::string_view run_id, std::string_view status,
                        std::optional<std::string_view> error_code);

// Newest started first, of one task or of all; the limit is clamped to 1..200.
Result<std::vector<TaskRun>> list_runs(db::model::Database& db,
                                       std::optional<std::string_view> task_id, int64_t limit);

// The newest run of every task that has runs (of two started in one millisecond, the greater
// id), newest started first.
Result<std::vector<TaskRun>> latest_run_per_task(db::model::Database& db);

// The running run whose session this is (the newest, should there be more), or none.
Result<std::optional<std::string>> running_run_of_session(db::model::Database& db,
                                                          std::string_view session_id);

// Adds a refused host to the run's record, once per host and port.
Status record_refused_host(db::model::Database& db, std::string_view run_id,
                           const json::Value& entry);

// Forgets the refused hosts of the task's runs (before the task and its runs go).
Status forget_refused_hosts(db::model::Database& db, std::string_view task_id);

// The session of the task's newest run whose session still exists, is not deleted and lies in
// the project of the canonical `workspace_path` (with none: in no project).
Result<std::optional<std::string>> reusable_session(db::model::Database& db,
                                                    std::string_view task_id,
                                                    std::optional<std::string_view> workspace_path);

}  // namespace scheduled
