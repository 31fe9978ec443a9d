// One tool call of `tools.execute`: its parameters as the desktop sends them, the result the host
// answers with, and the conversion of a built-in tool's failure into that result.
//
// A tool's failure never becomes a JSON-RPC error: it is a result with `ok` false, `isError`
// true, an upper-case `errorCode`, and `content` holding at least `error` (the message) and
// `code` (the same word). A success has `ok` true and the tool's output as `content`, and
// carries none of `isError`, `denied`, `errorCode`.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tools/tool_error.h"

namespace tools {

// The `params` of `tools.execute`. JSON null for an optional key counts as absent; `args` is
// any JSON value, null included.
struct ToolsExecuteParams {
  std::string session_id;                                     // "sessionId"
  std::optional<std::string> turn_id;                         // "turnId"
  std::string tool_call_id;                                   // "toolCallId"
  std::string tool_name;                                      // "toolName"
  nlohmann::json args;                                        // "args"
  std::string mode;                                           // "mode" (required, otherwise unused)
  std::optional<std::string> declared_risk;                   // "declaredRisk"
  std::optional<std::string> permission_scope;                // "permissionScope"
  std::optional<std::string> expected_command_shell_id;       // "expectedCommandShellId"
  std::optional<std::string> expected_command_shell_dialect;  // "expectedCommandShellDialect"
  std::optional<uint64_t> timeout_ms;                         // "timeoutMs"
  std::optional<std::vector<std::string>> plan_safe_actions;  // "planSafeActions"
};

// Reads `params`. Keys are taken in ascending byte order (the order a parsed value holds them),
// so the first wrong-typed key in that order is the one reported, and a wrong type is always
// reported before a missing key; then the first missing required key among sessionId,
// toolCallId, toolName, args, mode. Unlisted keys are ignored. Failure texts (the dispatcher
// answers them as 1002 INVALID_PARAMS): "missing field `k`", "invalid type: <found>, expected
// <struct ToolsExecuteParams | a string | u64 | a sequence>", "invalid value: integer `-1`,
// expected u64".
Result<ToolsExecuteParams> read_tools_execute_params(const nlohmann::json& params);

// The outcome of one call. Unset optionals are left out of the JSON, never written as null.
struct ToolsExecuteResult {
  std::string tool_call_id;                     // "toolCallId"
  bool ok = false;                              // "ok"
  std::optional<bool> is_error;                 // "isError"
  nlohmann::json content;                       // "content"
  uint64_t duration_ms = 0;                     // "durationMs"
  std::optional<bool> denied;                   // "denied"
  std::optional<std::string> error_code;        // "errorCode"
  std::optional<std::string> command_shell_id;  // "commandShellId"
};

// The result as a JSON object (keys in ascending byte order, like every value the host builds).
nlohmann::json to_json(const ToolsExecuteResult& result);

// Whole milliseconds since `started`, rounded down (0 if the clock went backwards).
uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

// A built-in tool's failure as the failed result. "READ_PATH_IS_DIRECTORY" is reported as
// "INVALID_ARGUMENT" with a suggestion to use Glob on the call's `path` argument; entries of a
// non-empty `extra` object join `content` (except `code` and `error`); `denied` is true exactly
// for "PATH_OUTSIDE_WORKSPACE" and "TOOL_DENIED".
ToolsExecuteResult tool_error_result(std::string_view tool_call_id, const ToolError& error,
                                     const nlohmann::json& args,
                                     std::chrono::steady_clock::time_point started,
                                     std::optional<std::string> command_shell_id = std::nullopt);

// Tools the desktop runs itself: names beginning "plugin_" or "mcp_" (case-sensitive; the bare
// prefixes count).
bool is_desktop_dispatched(std::string_view tool_name);

// Per-line cap of search output.
inline constexpr size_t kClipChars = 16384;

struct ClippedText {
  std::string text;
  bool clipped = false;
};

// The first 16384 characters (Unicode scalar values, never cutting a UTF-8 sequence), and
// whether anything was cut. A text of exactly 16384 characters is not clipped.
ClippedText clip_chars(std::string_view text);

// The workspace root, or WORKSPACE_REQUIRED "No workspace is open".
ToolResult<std::filesystem::path> require_workspace(
    const std::optional<std::filesystem::path>& root);

}  // namespace tools
