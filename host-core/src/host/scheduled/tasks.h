// Scheduled tasks: the rows of `scheduled_tasks`, the `ScheduledTask` record built from them and
// the store operations (list, get, create, update, delete, import).
//
// A task's configuration lives as compact JSON text in `config_json`; a stored text that is not
// a JSON object reads as an empty object. Keys it gives meaning to: `mode` (agent, plan or
// goal; `operatingMode` is read as a second name and never written), `schedule`,
// `calendarConfigured`, `nextRunAt` (milliseconds), `workspacePath`, `providerId`/`modelId`,
// `thinkingLevel`, `permissionMode`, `sessionMode`. Other keys a client sends are kept as they
// are. What create and update do to them is automation.h's `configure`.
//
// Failures: SQLite's texts (and db/statement.h's column texts) pass through unchanged; create and
// update also return the validation texts of timing.h and automation.h, before anything is
// written.
//
// Thread safety: none of their own. They run on the host's single connection while the caller
// holds the application state's lock; only import opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "scheduled/timing.h"

namespace scheduled {

inline constexpr size_t kMaxTitleChars = 80;

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string cadence;
  std::string mode;
  bool enabled = true;
  std::string created_at;  // RFC 3339 "Z" texts of the row's milliseconds
  std::string updated_at;
  std::optional<std::string> last_run_at;
  std::optional<timing::Schedule> schedule;        // absent when missing, null or unreadable
  std::optional<std::string> next_run_at;          // from an integer `nextRunAt`
  std::optional<std::string> workspace_path;       // canonical
  std::optional<std::string> permission_mode;      // ask, accept-edits or auto
  std::optional<std::string> provider_id;          // both or neither, neither blank
  std::optional<std::string> model_id;
  std::optional<std::string> thinking_level;       // a valid session thinking level
  std::string session_mode = "perRun";             // perRun or reuse
  // Internal, never written to JSON.
  bool calendar_configured = false;  // stored boolean, else true for daily and weekly
  bool workspace_path_set = false;   // the configuration holds `workspacePath`, even null
};

// The record as a generic value (keys sorted); absent optional fields are left out, the two
// internal booleans are never written.
json::Value to_json_value(const ScheduledTask& task);

// The columns id, title, prompt, cadence, config_json, enabled, created_at, updated_at,
// last_run_at of the statement's current row.
Result<ScheduledTask> task_from_row(const db::Statement& st);

// Configuration helpers.
// A JSON text holding an object, or an object: that object; anything else: an empty object.
json::Value config_value(const json::Value* value);
json::Value config_json_value(std::string_view text);
// The configuration (an empty object when it is not one) with `mode` set, as compact text.
std::string config_with_mode(json::Value config, std::string_view mode);
// `mode`, else `operatingMode`, normalised as a session mode; agent when neither is text.
std::string mode_from_config(const json::Value& config);
// The request's own `mode`/`operatingMode` when present, else its configuration's mode.
std::string task_mode(const json::Value& params);
// daily, interval, manual, hourly or weekly as given (case matters); anything else is manual.
std::string normalize_cadence(std::optional<std::string_view> cadence);

// Newest created first.
Result<std::vector<ScheduledTask>> list_tasks(db::model::Database& db);
Result<std::optional<ScheduledTask>> get_task(db::model::Database& db, std::string_view id);
// `params` is the request's params object: title, prompt, cadence, enabled, mode/operatingMode,
// configJson/config_json/config and the execution keys of automation.h.
Result<ScheduledTask> create_task(db::model::Database& db, const json::Value& params);
// None when `id` is not text or no such task exists.
Result<std::optional<ScheduledTask>> update_task(db::model::Database& db,
                                                 const json::Value& params);
// Fails with "cannot delete a running task" while a run of it is running; true when a row
// went (its runs go with it).
Result<bool> delete_task(db::model::Database& db, std::string_view id);
// Inserts each entry with a text `id` and `prompt` unless its id exists already, in one
// transaction (any database failure leaves nothing of the batch); returns the rows inserted.
// The imported configuration is stored as given, apart from the execution keys of the entry.
Result<int64_t> import_tasks(db::model::Database& db, const std::vector<json::Value>& tasks);

}  // namespace scheduled
