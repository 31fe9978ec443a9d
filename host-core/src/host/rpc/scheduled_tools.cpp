#include "rpc/scheduled_tools.h"

#include <array>
#include <chrono>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "json/params.h"
#include "json/reader.h"
#include "rpc/handler.h"
#include "rpc/scheduled_rpc.h"
#include "scheduled/tasks.h"
#include "scheduled/timing.h"
#include "sessions/rows.h"
#include "text/chars.h"
#include "text/whitespace.h"

namespace rpc::scheduled_tools {

namespace {

using nlohmann::json;

constexpr std::string_view kList = "ScheduledTaskList";
constexpr std::string_view kCreate = "ScheduledTaskCreate";
constexpr std::string_view kUpdate = "ScheduledTaskUpdate";
constexpr std::string_view kDelete = "ScheduledTaskDelete";
constexpr std::string_view kDescription =
    "Manage scheduled tasks in the calling session's project.";
constexpr size_t kMaxPromptChars = 64000;
constexpr std::array<std::string_view, 5> kCadences = {"manual", "hourly", "interval", "daily",
                                                       "weekly"};

json int_range(int lo, int hi) {
  return json{{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
}

json property(std::string_view name) {
  if (name == "title") return json{{"type", "string"}, {"minLength", 1}, {"maxLength", 80}};
  if (name == "prompt")
    return json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxPromptChars}};
  if (name == "cadence") {
    json values = json::array();
    for (std::string_view c : kCadences) values.push_back(c);
    return json{{"type", "string"}, {"enum", std::move(values)}};
  }
  if (name == "enabled") return json{{"type", "boolean"}};
  if (name == "id") return json{{"type", "string"}};
  // schedule
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"hour", "minute", "weekday"}},
              {"properties",
               {{"hour", int_range(0, 23)},
                {"minute", int_range(0, 59)},
                {"weekday", int_range(0, 6)},
                {"weekdays",
                 {{"type", "array"},
                  {"minItems", 1},
                  {"maxItems", 7},
                  {"uniqueItems", true},
                  {"items", int_range(0, 6)}}},
                {"intervalMinutes", int_range(5, 1440)}}}};
}

json definition(std::string_view name, std::string_view risk,
                std::initializer_list<std::string_view> properties,
                std::initializer_list<std::string_view> required) {
  json props = json::object();
  for (std::string_view p : properties) props[std::string(p)] = property(p);
  json req = json::array();
  for (std::string_view r : required) req.push_back(r);
  return json{{"name", name},
              {"description", kDescription},
              {"risk", risk},
              {"parameters",
               {{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(props)},
                {"required", std::move(req)}}}};
}

// The argument keys each tool accepts; anything else is refused before any field is looked at.
bool allowed_key(std::string_view tool, std::string_view key) {
  auto in = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
      if (k == key) return true;
    return false;
  };
  if (tool == kCreate) return in({"title", "prompt", "cadence", "schedule", "enabled"});
  if (tool == kUpdate) return in({"id", "title", "prompt", "cadence", "schedule", "enabled"});
  if (tool == kDelete) return in({"id"});
  return false;
}

JsonRpcError invalid(std::string text) { return rpc_err(1002, std::move(text), "INVALID_PARAMS"); }

// A task belongs to the call's project when its workspace is that project; a task without a
// workspace belongs only to a session without a project.
bool in_project(const scheduled::ScheduledTask& task, const std::optional<std::string>& project) {
  return task.workspace_path == project;
}

std::expected<void, JsonRpcError> check_text(const json& args, std::string_view key,
                                             size_t max_chars) {
  const json* v = ::json::member(args, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(invalid("title and prompt must be strings"));
  const std::string& s = v->get_ref<const std::string&>();
  if (text::is_blank(s) || text::char_count(s) > max_chars)
    return std::unexpected(invalid("invalid title or prompt length"));
  return {};
}

bool has_schedule(const json& params) {
  const json* s = ::json::member(params, "schedule");
  return s != nullptr && !s->is_null();
}

// The method the call maps to and the parameters passed on, or the refusal.
HandlerResult run_checked(state::AppState& st, const tools::ToolsExecuteParams& call) {
  auto summary = sessions::session_summary(st.db, call.session_id);
  if (!summary) return std::unexpected(internal(summary.error()));
  if (!*summary) return std::unexpected(rpc_err(1007, "session not found", "SESSION_NOT_FOUND"));
  const std::optional<std::string> project = (*summary)->project_path;

  auto mode = sessions::session_mode(st.db, call.session_id);
  if (!mode) return std::unexpected(internal(mode.error()));
  if (!*mode || **mode != "agent")
    return std::unexpected(
        rpc_err(1002, "scheduled tools require Agent mode", "TOOL_DISABLED_IN_PLAN"));

  const json& args = call.args;
  if (!args.is_object()) return std::unexpected(invalid("arguments must be an object"));
  const std::string_view tool = call.tool_name;
  if (!recognizes(tool)) return std::unexpected(invalid("unknown scheduled tool"));
  for (auto it = args.begin(); it != args.end(); ++it)
    if (!allowed_key(tool, it.key()))
      return std::unexpected(invalid("unsupported scheduled task field"));

  if (tool == kList) {
    auto tasks = scheduled::list_tasks(st.db);
    if (!tasks) return std::unexpected(internal(tasks.error()));
    json kept = json::array();
    for (const scheduled::ScheduledTask& t : *tasks)
      if (in_project(t, project)) kept.push_back(scheduled::to_json_value(t));
    return json{{"tasks", std::move(kept)}};
  }

  const bool creating = tool == kCreate;
  std::optional<scheduled::ScheduledTask> stored;
  if (!creating) {
    const std::optional<std::string> id = ::json::get_string(args, "id");
    if (!id) return std::unexpected(invalid("id required"));
    auto task = scheduled::get_task(st.db, *id);
    if (!task) return std::unexpected(internal(task.error()));
    if (!*task || !in_project(**task, project))
      return std::unexpected(rpc_err(1007, "task not found in this project", "NOT_FOUND"));
    stored = std::move(*task);
  }

  if (auto t = check_text(args, "title", scheduled::kMaxTitleChars); !t)
    return std::unexpected(std::move(t.error()));
  if (auto p = check_text(args, "prompt", kMaxPromptChars); !p)
    return std::unexpected(std::move(p.error()));
  if (creating && (!args.contains("title") || !args.contains("prompt")))
    return std::unexpected(invalid("title and prompt required"));
  const json* enabled = ::json::member(args, "enabled");
  if (enabled && !enabled->is_boolean())
    return std::unexpected(invalid("enabled must be a boolean"));
  const bool enabling = enabled && enabled->get<bool>();

  std::optional<std::string> cadence_arg;
  if (const json* c = ::json::member(args, "cadence")) {
    bool known = false;
    if (c->is_string())
      for (std::string_view k : kCadences) known = known || c->get_ref<const std::string&>() == k;
    if (!known) return std::unexpected(invalid("invalid cadence"));
    cadence_arg = c->get<std::string>();
  }
  const std::optional<std::string> cadence =
      cadence_arg ? cadence_arg
                  : (stored ? std::optional<std::string>(stored->cadence) : std::nullopt);
  if (const json* s = ::json::member(args, "schedule")) {
    auto read = ::json::read_record<scheduled::timing::Schedule>(*s);
    if (!read) return std::unexpected(invalid(read.error().message));
    if (auto valid = read->validate(); !valid)
      return std::unexpected(invalid(valid.error().message));
  }

  json params = args;
  if (creating) {
    if (!cadence_arg) return std::unexpected(invalid("cadence required"));
    if (*cadence_arg == "manual") params["schedule"] = nullptr;
  }
  const bool stored_schedule = stored && stored->schedule.has_value();
  // An hourly task needs no calendar time, so it gets one instead of a refusal: when it is made,
  // switched to hourly, or switched on (the cadence it ends up with counts, given or stored).
  if (cadence == "hourly" && !args.contains("schedule") && !stored_schedule &&
      (creating || stored->cadence != "hourly" || enabling))
    params["schedule"] = scheduled::timing::to_json_value(scheduled::timing::Schedule{});

  const bool cadence_changes = cadence_arg && stored && *cadence_arg != stored->cadence;
  if ((creating ||
       (tool == kUpdate && (cadence_changes || args.contains("schedule") || enabling))) &&
      cadence != "manual" && !has_schedule(params) && !stored_schedule)
    return std::unexpected(invalid("a schedule is required for automatic execution"));

  const std::string_view method = creating          ? "scheduled.create"
                                  : tool == kUpdate ? "scheduled.update"
                                                    : "scheduled.delete";
  return scheduled_rpc::handle_with_workspace_policy(st, method, std::move(params), project, false);
}

}  // namespace

json definitions() {
  json defs = json::array();
  defs.push_back(definition(kList, "low", {}, {}));
  defs.push_back(definition(kCreate, "medium",
                            {"title", "prompt", "cadence", "enabled", "schedule"},
                            {"title", "prompt", "cadence"}));
  defs.push_back(definition(kUpdate, "medium",
                            {"title", "prompt", "cadence", "enabled", "schedule", "id"}, {"id"}));
  defs.push_back(definition(kDelete, "medium", {"id"}, {"id"}));
  return defs;
}

bool recognizes(std::string_view tool_name) {
  return tool_name == kList || tool_name == kCreate || tool_name == kUpdate || tool_name == kDelete;
}

tools::ToolsExecuteResult execute(state::AppState& st, const tools::ToolsExecuteParams& call) {
  const auto started = std::chrono::steady_clock::now();
  HandlerResult outcome = run_checked(st, call);
  tools::ToolsExecuteResult result;
  result.tool_call_id = call.tool_call_id;
  if (outcome) {
    result.ok = true;
    result.content = std::move(*outcome);
  } else {
    const std::string word = outcome.error().error_code.value_or("INTERNAL");
    result.ok = false;
    result.is_error = true;
    result.content = json{{"code", word}, {"error", outcome.error().message}};
    result.error_code = word;
  }
  result.duration_ms = tools::elapsed_ms(started);
  return result;
}

}  // namespace rpc::scheduled_tools
