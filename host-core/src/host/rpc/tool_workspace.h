// Where a session's tool calls and plans work: the workspace folder of a session (its project,
// else its scratch folder), the group root that one call's absolute `path` moves it to, whether
// a file-tool call reaches outside both the workspace and the scratch folder, and the project a
// plan is written into.
//
// The project path is used exactly as stored (no trimming, no canonical form, no check that it
// exists); paths read back from the file system become text with invalid UTF-8 replaced. A
// session counts only while its row exists and is not marked deleted.
//
// Errors are finished error objects: 1007 SESSION_NOT_FOUND "session not found" (tool resolvers),
// 1015 PLAN_SESSION_NOT_FOUND / PLAN_WORKSPACE_REQUIRED (plan resolvers, through plan_rpc_err),
// 1000 INTERNAL "temporary session has an invalid id", and 1000 INTERNAL with the database's or
// the file system's text.
//
// Thread safety: every resolver takes the application state while the caller holds its lock,
// waits for nothing and keeps nothing. requires_external_path_permission touches only the file
// system and may run anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_object.h"
#include "app/state.h"

namespace rpc {

template <class T>
using Resolved = std::expected<T, JsonRpcError>;

// The session's project path; without a project its scratch folder, created (mode 0700, with its
// parents) when missing.
Resolved<std::string> resolve_tool_workspace(state::AppState& st, std::string_view session_id);

// The workspace of one call: as above, moved to the first root (in stored order) of the
// workspace's project group that lexically contains the call's absolute `path` (links in the
// target resolved through its deepest existing ancestor when possible, else the text as given).
// A relative, absent or non-string `path`, no group, or no containing root keep the workspace.
Resolved<std::string> resolve_tool_workspace_for_call(state::AppState& st,
                                                      std::string_view session_id,
                                                      const nlohmann::json& args);

// True only for Read, Glob, Grep, Edit and Write with a string `path` that lies outside the
// workspace and outside the scratch folder, i.e. when resolving it fails with exactly
// "PATH_OUTSIDE_WORKSPACE". Every other failure (a workspace that cannot be canonicalised, an
// unreadable ancestor) answers false and grants nothing: the tool then stays inside its roots
// and reports the failure itself.
bool requires_external_path_permission(const std::optional<std::string>& workspace,
                                       const std::optional<std::filesystem::path>& scratch_dir,
                                       std::string_view tool_name, const nlohmann::json& args);

// The project path stored for the session, or none.
Resolved<std::optional<std::string>> resolve_persisted_project_workspace(
    state::AppState& st, std::string_view session_id);

// The project a plan is written into; a session without one is PLAN_WORKSPACE_REQUIRED.
Resolved<std::string> resolve_plan_workspace(state::AppState& st, std::string_view session_id);

// The same, none for a session without a project.
Resolved<std::optional<std::string>> resolve_plan_workspace_if_available(
    state::AppState& st, std::string_view session_id);

}  // namespace rpc
