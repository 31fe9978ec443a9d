#include "rpc/scheduled_rpc.h"

#include <utility>
#include <vector>

#include "json/params.h"
#include "json/reader.h"
#include "rpc/error_mappers.h"
#include "rpc/handler.h"
#include "scheduled/automation.h"
#include "scheduled/runs.h"
#include "scheduled/tasks.h"
#include "scheduled/timing.h"
#include "sessions/rows.h"
#include "sessions/vocabulary.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace rpc::scheduled_rpc {

namespace {

using nlohmann::json;
using scheduled::ScheduledTask;

constexpr int64_t kDefaultRunsListed = 50;

JsonRpcError invalid_text(std::string text) {
  return rpc_err(1002, std::move(text), "INVALID_PARAMS");
}
JsonRpcError not_found(std::string text) { return rpc_err(1007, std::move(text), "NOT_FOUND"); }

bool has_key(const json& params, std::string_view key) {
  return ::json::member(params, key) != nullptr;
}

json policy_value(const std::optional<std::string>& policy_workspace) {
  return policy_workspace ? json(*policy_workspace) : json(nullptr);
}

std::expected<void, JsonRpcError> validate_shared(const json& params) {
  if (auto s = validate_schedule_input(params); !s) return s;
  return validate_execution_input(params);
}

json tasks_json(const std::vector<ScheduledTask>& tasks) {
  json out = json::array();
  for (const ScheduledTask& t : tasks) out.push_back(scheduled::to_json_value(t));
  return out;
}

HandlerResult list(state::AppState& st) {
  auto tasks = scheduled::list_tasks(st.db);
  if (!tasks) return std::unexpected(internal(tasks.error()));
  return json{{"tasks", tasks_json(*tasks)}};
}

HandlerResult create(state::AppState& st, json params,
                     const std::optional<std::string>& policy_workspace, bool trusted) {
  if (auto s = validate_shared(params); !s) return std::unexpected(std::move(s.error()));
  if (!trusted && params.is_object()) params.erase("workspacePath");
  // A task given a schedule runs unattended, so it is tied to the workspace it was made in.
  if (has_key(params, "schedule") && !has_key(params, "workspacePath"))
    params["workspacePath"] = policy_value(policy_workspace);
  auto task = scheduled::create_task(st.db, params);
  if (!task) return std::unexpected(internal(task.error()));
  return json{{"task", scheduled::to_json_value(*task)}};
}

// The stored task named by a text `id`; none for another `id` or an unknown task.
std::expected<std::optional<ScheduledTask>, JsonRpcError> task_of(state::AppState& st,
                                                                  const json& params) {
  const std::optional<std::string> id = ::json::get_string(params, "id");
  if (!id) return std::optional<ScheduledTask>();
  auto task = scheduled::get_task(st.db, *id);
  if (!task) return std::unexpected(internal(task.error()));
  return std::move(*task);
}

HandlerResult update(state::AppState& st, json params,
                     const std::optional<std::string>& policy_workspace, bool trusted) {
  if (auto s = validate_shared(params); !s) return std::unexpected(std::move(s.error()));

  const std::optional<std::string> cadence = ::json::get_string(params, "cadence");
  if (cadence && (*cadence == "daily" || *cadence == "weekly") && !has_key(params, "schedule")) {
    // A schedule that came from another cadence was never a calendar time the user chose.
    auto task = task_of(st, params);
    if (!task) return std::unexpected(std::move(task.error()));
    if (*task && (*task)->schedule && !(*task)->calendar_configured)
      return std::unexpected(invalid_text(
          "Confirm a calendar time and provide schedule when changing this task to Daily or "
          "Weekly"));
  }

  if (has_key(params, "schedule")) {
    auto task = task_of(st, params);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!trusted || !has_key(params, "workspacePath")) {
      const bool keeps_own = !*task || (*task)->workspace_path_set || (*task)->schedule;
      if (keeps_own) {
        if (!trusted && params.is_object()) params.erase("workspacePath");
      } else {
        params["workspacePath"] = policy_value(policy_workspace);
      }
    }
  }

  auto task = scheduled::update_task(st.db, params);
  if (!task) return std::unexpected(internal(task.error()));
  if (!*task) return std::unexpected(not_found("task not found"));
  return json{{"task", scheduled::to_json_value(**task)}};
}

HandlerResult remove(state::AppState& st, const json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto deleted = scheduled::delete_task(st.db, *id);
  if (!deleted) return std::unexpected(internal(deleted.error()));
  return json{{"ok", *deleted}};
}

HandlerResult import(state::AppState& st, const json& params) {
  std::vector<json> tasks;
  if (const json* given = ::json::member(params, "tasks"); given && given->is_array())
    tasks.assign(given->begin(), given->end());
  auto imported = scheduled::import_tasks(st.db, tasks);
  if (!imported) return std::unexpected(internal(imported.error()));
  return json{{"imported", *imported}};
}

HandlerResult run(state::AppState& st, const json& params) {
  bool automatic = false;
  if (const json* a = ::json::member(params, "automatic")) {
    if (!a->is_boolean()) return std::unexpected(invalid_text("automatic must be a boolean"));
    automatic = a->get<bool>();
  }
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = scheduled::get_task(st.db, *id);
  if (!found) return std::unexpected(internal(found.error()));
  if (!*found) return std::unexpected(not_found("task not found"));
  ScheduledTask task = std::move(**found);

  const int64_t now = db::now_ms();
  auto running = scheduled::automation::running(st.db, task.id);
  if (!running) return std::unexpected(internal(running.error()));
  if (*running)
    return std::unexpected(rpc_err(1002, "task is already running", "SCHEDULE_ALREADY_RUNNING"));

  if (automatic) {
    auto ids = scheduled::automation::due(st.db, now);
    if (!ids) return std::unexpected(internal(ids.error()));
    bool due = false;
    for (const std::string& d : *ids) due = due || d == task.id;
    if (!task.enabled || !due)
      return std::unexpected(rpc_err(1002, "task is no longer due", "SCHEDULE_NOT_DUE"));
    // The occurrence is claimed before anything else can fail, so a refused run is not offered
    // again at the next look.
    if (auto moved = scheduled::automation::reschedule(st.db, task.id, now); !moved)
      return std::unexpected(internal(moved.error()));
  }

  if (sessions::is_contract_mode(task.mode))
    return std::unexpected(plan_rpc_err(err("PLAN_REQUIRES_INTERACTIVE_SESSION", "")));

  auto settings = read_settings(st.db);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const json app = *settings ? **settings : json::object();

  sessions::SessionCreateOptions options;
  options.title = task.title;
  options.mode = "agent";
  options.provider_id =
      task.provider_id ? task.provider_id : ::json::get_string(app, "defaultProviderId");
  options.model_id = task.model_id ? task.model_id : ::json::get_string(app, "defaultModelId");
  if (!task.workspace_path_set && !task.schedule) {
    if (auto open = st.workspace.get()) options.project_path = open->path;
  } else {
    options.project_path = task.workspace_path;
  }
  options.thinking_level = task.thinking_level;
  options.permission_mode = task.permission_mode;
  if (!options.permission_mode && automatic) options.permission_mode = "ask";

  std::optional<std::string> session_id;
  bool created = false;
  if (task.session_mode == "reuse") {
    auto reused = scheduled::reusable_session(
        st.db, task.id,
        options.project_path ? std::optional<std::string_view>(*options.project_path)
                             : std::nullopt);
    if (!reused) return std::unexpected(internal(reused.error()));
    session_id = std::move(*reused);
  }
  if (!session_id) {
    auto session = sessions::create_session_with_options(st.db, options);
    if (!session) return std::unexpected(internal(session.error()));
    session_id = session->id;
    created = true;
  }

  auto run_id = scheduled::begin_run(st.db, task.id, *session_id);
  if (!run_id) {
    if (created) (void)sessions::delete_session(st.db, *session_id);
    return std::unexpected(internal(run_id.error()));
  }

  auto again = scheduled::get_task(st.db, task.id);
  if (!again) return std::unexpected(internal(again.error()));
  if (*again) task = std::move(**again);
  return json{{"sessionId", *session_id},
              {"prompt", task.prompt},
              {"task", scheduled::to_json_value(task)},
              {"runId", *run_id}};
}

HandlerResult due(state::AppState& st) {
  auto ids = scheduled::automation::due(st.db, db::now_ms());
  if (!ids) return std::unexpected(internal(ids.error()));
  return json{{"ids", *ids}};
}

HandlerResult list_runs(state::AppState& st, const json& params) {
  const std::optional<std::string> task_id = ::json::get_string(params, "taskId");
  std::vector<scheduled::TaskRun> runs;
  if (::json::get_bool(params, "latestPerTask").value_or(false)) {
    if (task_id)
      return std::unexpected(invalid_text("latestPerTask cannot be scoped to a single task"));
    auto latest = scheduled::latest_run_per_task(st.db);
    if (!latest) return std::unexpected(internal(latest.error()));
    runs = std::move(*latest);
  } else {
    const int64_t limit = ::json::get_i64(params, "limit").value_or(kDefaultRunsListed);
    auto listed = scheduled::list_runs(
        st.db, task_id ? std::optional<std::string_view>(*task_id) : std::nullopt, limit);
    if (!listed) return std::unexpected(internal(listed.error()));
    runs = std::move(*listed);
  }
  json out = json::array();
  for (const scheduled::TaskRun& r : runs) out.push_back(scheduled::to_json_value(r));
  return json{{"runs", std::move(out)}};
}

HandlerResult finish_run(state::AppState& st, const json& params) {
  const std::optional<std::string> run_id = ::json::get_string(params, "runId");
  if (!run_id) return std::unexpected(required("runId"));
  const std::string status = ::json::get_string(params, "status").value_or("completed");
  const std::optional<std::string> error_code = ::json::get_string(params, "errorCode");
  auto finished = scheduled::finish_run(
      st.db, *run_id, status,
      error_code ? std::optional<std::string_view>(*error_code) : std::nullopt);
  if (!finished) return std::unexpected(internal(finished.error()));
  return json{{"ok", *finished}};
}

}  // namespace

std::expected<void, JsonRpcError> validate_schedule_input(const json& params) {
  const json* schedule = ::json::member(params, "schedule");
  if (schedule == nullptr || schedule->is_null()) return {};
  auto read = ::json::read_record<scheduled::timing::Schedule>(*schedule);
  if (!read) return std::unexpected(invalid_params(read.error()));
  if (auto valid = read->validate(); !valid) return std::unexpected(invalid_params(valid.error()));
  if (const json* prompt = ::json::member(params, "prompt");
      prompt && prompt->is_string() && text::is_blank(prompt->get_ref<const std::string&>()))
    return std::unexpected(invalid_text("prompt required"));
  return {};
}

std::expected<void, JsonRpcError> validate_execution_input(const json& params) {
  if (auto s = scheduled::automation::validate_execution_input(params); !s)
    return std::unexpected(invalid_params(s.error()));
  return {};
}

HandlerResult handle(state::AppState& st, std::string_view method, json params) {
  std::optional<std::string> open;
  if (auto ws = st.workspace.get()) open = std::move(ws->path);
  return handle_with_workspace_policy(st, method, std::move(params), std::move(open), true);
}

HandlerResult handle_with_workspace_policy(state::AppState& st, std::string_view method,
                                           json params, std::optional<std::string> policy_workspace,
                                           bool trusted) {
  if (method == "scheduled.list") return list(st);
  if (method == "scheduled.create") return create(st, std::move(params), policy_workspace, trusted);
  if (method == "scheduled.update") return update(st, std::move(params), policy_workspace, trusted);
  if (method == "scheduled.delete") return remove(st, params);
  if (method == "scheduled.import") return import(st, params);
  if (method == "scheduled.run") return run(st, params);
  if (method == "scheduled.due") return due(st);
  if (method == "scheduled.listRuns") return list_runs(st, params);
  if (method == "scheduled.finishRun") return finish_run(st, params);
  return std::unexpected(not_found("unknown scheduled method"));
}

}  // namespace rpc::scheduled_rpc
