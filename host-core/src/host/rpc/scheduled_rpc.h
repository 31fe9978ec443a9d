// The `scheduled.` methods: managing scheduled tasks, finding the due ones, starting runs and
// reporting their end.
//
// The dispatcher hands every name that begins with "scheduled." and is no other method to
// handle(), whole, with the application state locked for the whole call. A run started here does
// not run the agent: `scheduled.run` prepares the run's session, records a running run and
// answers the task's prompt, which the desktop sends into that session and later reports the end
// of with `scheduled.finishRun`. The host has no timer of its own: the desktop asks
// `scheduled.due` and starts each task it names with `scheduled.run` and `automatic` true.
//
// Workspace policy. Every call carries a policy workspace and a trusted flag. The desktop
// (handle) is trusted and its policy workspace is the workspace open now; the agent tools
// (scheduled_tools.h) are untrusted, may not choose a task's `workspacePath`, and their policy
// workspace is the calling session's project. A task created or given a schedule without a
// workspace of its own is bound to the policy workspace; a task without schedule and without
// workspace runs in whatever workspace is open when it runs.
//
// Every failure is a finished error object: 1002 INVALID_PARAMS (parameters and validation
// texts), 1002 SCHEDULE_ALREADY_RUNNING, 1002 SCHEDULE_NOT_DUE, 1007 NOT_FOUND (unknown method or
// task), 1015 PLAN_REQUIRES_INTERACTIVE_SESSION (a task in plan or goal mode cannot run
// unattended), and 1000 INTERNAL with the store's failure text. A parameter of the wrong JSON
// type counts as missing.
//
// Thread safety: the caller holds the application state's lock for the whole call; nothing
// here waits or takes another lock.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_object.h"
#include "app/state.h"
#include "rpc/wiring.h"

namespace rpc {

inline constexpr std::string_view kScheduledPrefix = "scheduled.";

namespace scheduled_rpc {

// The desktop's entry: policy workspace = the open workspace (none when none is open), trusted.
HandlerResult handle(state::AppState& st, std::string_view method, nlohmann::json params);

// One method with an explicit policy. An unknown name is 1007 NOT_FOUND
// "unknown scheduled method".
HandlerResult handle_with_workspace_policy(state::AppState& st, std::string_view method,
                                           nlohmann::json params,
                                           std::optional<std::string> policy_workspace,
                                           bool trusted);

// A present, non-null `schedule` must read as a schedule and be valid, and then a text `prompt`
// must not be blank ("prompt required"); without a schedule this passes. 1002 INVALID_PARAMS
// with the reader's or the validation's text.
std::expected<void, JsonRpcError> validate_schedule_input(const nlohmann::json& params);

// The execution keys (thinkingLevel, permissionMode, providerId/modelId, sessionMode); 1002
// INVALID_PARAMS with the first failing check's text.
std::expected<void, JsonRpcError> validate_execution_input(const nlohmann::json& params);

}  // namespace scheduled_rpc
}  // namespace rpc
