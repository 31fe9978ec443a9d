// The scheduled-task agent tools: ScheduledTaskList, ScheduledTaskCreate, ScheduledTaskUpdate
// and ScheduledTaskDelete let the agent of a session manage the scheduled tasks of that
// session's project.
//
// The catalogue lists their definitions after the built-in tools; the tool call pipeline hands a
// recognised call to execute() with the state lock held. Execution checks the arguments more
// strictly than the `scheduled.` methods (only the tool's own keys, title and prompt within their
// lengths counted on the untrimmed text, a schedule wherever the task would run unattended, the
// hourly default schedule {0, 0, 0}) and then makes the change through
// scheduled_rpc::handle_with_workspace_policy as an untrusted caller whose policy workspace is
// the session's project: a task the agent creates with a schedule is bound to that project, and
// the agent sees and changes only that project's tasks (with no project: the tasks without one).
//
// Every failure is reported inside the result (`ok` false, `isError`, `errorCode`, `content`
// {error, code}), never as a JSON-RPC error; a failure whose error object carries no word is
// INTERNAL. The tools run only in agent mode ("scheduled tools require Agent mode",
// TOOL_DISABLED_IN_PLAN).
//
// Thread safety: definitions and recognizes are pure; execute runs under the state lock.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "app/state.h"
#include "tools/tool_call.h"

namespace rpc::scheduled_tools {

// The four definitions ({name, description, risk, parameters}), in the order above.
nlohmann::json definitions();

// True exactly for the four tool names.
bool recognizes(std::string_view tool_name);

// Runs one call for `call.session_id`; `durationMs` counts from the start of this call.
tools::ToolsExecuteResult execute(state::AppState& st, const tools::ToolsExecuteParams& call);

}  // namespace rpc::scheduled_tools
