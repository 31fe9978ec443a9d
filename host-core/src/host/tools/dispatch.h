// The built-in tool dispatch: runs one admitted built-in tool call and turns its outcome into
// the call's result, never into a JSON-RPC error.
//
// Routing (names compared exactly): Read, Glob, Grep, Edit, Write on the blocking pool
// (run_file_tool); Bash on the calling thread (tool_bash); GenerateImages answered inline with
// {"authorized": true}; a name the desktop runs ("plugin_", "mcp_") TOOL_NOT_FOUND "<name>
// requires the desktop runner (dispatched via plugins.execute)"; anything else TOOL_NOT_FOUND
// "unknown tool: <name>".
//
// Result: `toolCallId` from the Bash options or "local" (the pipeline overwrites it), `ok`,
// `content` (the tool's value; for a failure the shaped error, see tool_call.h
// tool_error_result), `durationMs` since the call began, `commandShellId` from the Bash options.
// A Bash result whose `exitCode` is null or any number but the integer 0 (a floating-point 0.0
// included) is a failure TOOL_FAILED that keeps the whole Bash result as `content`. Before
// Write, Edit and Bash the session's scratch folder is made, private to the user (mode 0700;
// failures ignored).
//
// File tools and abandonment: the job on the blocking pool owns copies of everything it
// touches and the call's tool permit, so when the awaiting request is dropped (deadline,
// cancellation) the job still runs to its end and keeps its capacity until then: a session's
// next Edit cannot overlap an abandoned one. The dropped request's job is told so (its search
// program, if any, is stopped). A job that throws ends as INTERNAL "tool task failed: <what>".
// runtime::Cancelled passes through (from Bash and from the wait for a file tool).
//
// Thread safety: no state; any request thread. Holds no lock while tools run.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tools/bash_tool.h"
#include "tools/confinement/confinement.h"
#include "tools/hashline/store.h"
#include "tools/tool_call.h"
#include "tools/tool_error.h"
#include "tools/tool_budget.h"

namespace tools {

// `bash`: the pipeline's options for a Bash call (none: a local call with the default shell);
// `permit`: the call's tool permit, moved into a file tool's job (left untouched otherwise);
// `confined`: what the session's sandbox confines and what the user allowed for this call (a
// file tool's job keeps a copy; null: unconfined).
ToolsExecuteResult execute_tool_with_path_access(
    const ToolsExecuteParams& params, const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
    const std::optional<hashline::store::HashlineContext>& hashline,
    const BashExecutionOptions* bash, tool_budget::ToolPermit* permit = nullptr,
    const confinement::CallConfinement* confined = nullptr);

// Runs a file tool (Read, Glob, Grep, Write; any other name goes to Edit) on the blocking pool
// and waits for it. Throws runtime::Cancelled when the request ends first.
ToolResult<nlohmann::json> run_file_tool(
    std::string_view tool_name, const nlohmann::json& args,
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
    const std::optional<hashline::store::HashlineContext>& hashline,
    tool_budget::ToolPermit permit = {},
    std::optional<confinement::CallConfinement> confined = std::nullopt);

// True when a Bash result counts as failed: `exitCode` null or a number other than the integer
// 0 (a floating-point number always counts as non-zero).
bool bash_result_failed(const nlohmann::json& value);

// True for the five tools run on the blocking pool.
bool is_file_tool(std::string_view tool_name);

}  // namespace tools
