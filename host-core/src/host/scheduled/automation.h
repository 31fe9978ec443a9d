// Scheduled-task automation: turning request parameters into a task's stored configuration,
// the running check, next-run bookkeeping (reschedule, due tasks) and the start-up recovery.
//
// The host has no timer of its own: the desktop asks for the due tasks and starts them. A task
// is due when it is enabled, has a schedule, a cadence other than manual and a `nextRunAt` that
// lies at most 90 seconds (inclusive) before now, and no run of it is running. A task found
// later than that, or still running, is moved to its next slot instead: a missed run is
// dropped, never caught up.
//
// Failures: the validation texts listed below, and SQLite's texts passed through.
//
// Thread safety: none of their own. The functions taking the database run on the host's single
// connection while the caller holds the application state's lock (so `due` and a run of the
// same task cannot interleave).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"

namespace scheduled::automation {

inline constexpr int64_t kDueWindowMs = 90'000;

// Checks the execution keys of a request, first failure wins; a missing key passes:
//   thinkingLevel: null or a session thinking level, else
//     "thinkingLevel must be a supported session thinking level or null";
//   permissionMode: null, ask, accept-edits or auto, else
//     "permissionMode must be ask, accept-edits, auto, or null";
//   providerId/modelId: both missing, both null, or both non-blank texts of at most 256
//     characters, else "providerId and modelId must be nonempty strings together, or both null";
//   sessionMode: null, perRun or reuse, else "sessionMode must be perRun, reuse, or null".
Status validate_execution_input(const json::Value& params);

// Copies the execution keys present in `params` into `config` (an object); null removes a key,
// and a null providerId removes the pair.
void configure_execution(json::Value& config, const json::Value& params);

// The whole configuration step of create and update: validation, execution keys, `schedule`
// (read strictly and validated; daily and weekly mark the calendar as confirmed),
// `workspacePath` (canonical, or null; another type fails with "workspacePath must be a string
// or null") and, when the request carries `schedule`, `cadence` or `enabled`, `nextRunAt` from
// `now` for the given effective cadence (an interval cadence without intervalMinutes fails
// with "an interval schedule requires intervalMinutes"). On failure `config` may be partly
// changed: callers work on a copy and discard it.
Status configure(json::Value& config, const json::Value& params, std::string_view cadence,
                 int64_t now);

// True when a run of the task is running.
Result<bool> running(db::model::Database& db, std::string_view task_id);

// Moves the task's `nextRunAt` to its next slot after `now` (null without a schedule or next
// run). An unknown task is no error; a stored configuration that is not a JSON object is one.
// `updated_at` is left alone.
Status reschedule(db::model::Database& db, std::string_view task_id, int64_t now);

// The ids of the due tasks, newest created first; reschedules the late and the still running
// ones on the way. The first error ends the call.
Result<std::vector<std::string>> due(db::model::Database& db, int64_t now);

// At start-up: reschedules every task that has a schedule from the current time, so occurrences
// missed while the host was down are dropped, all in one transaction. The first error ends
// recovery and leaves every task as it was.
Status recover(db::model::Database& db);

}  // namespace scheduled::automation
