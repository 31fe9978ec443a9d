#include "app/command_shell.h"

#include <nlohmann/json.hpp>

#include "app/settings.h"

namespace rpc {

using nlohmann::json;

namespace {

constexpr std::string_view kNoShell =
    "No usable command shell was found. Install or enable a supported shell and try again.";

tools::ToolsExecuteResult failed(const tools::ToolsExecuteParams& call, std::string_view code,
                                 json content, const std::optional<std::string>& shell_id,
                                 std::chrono::steady_clock::time_point started) {
  tools::ToolsExecuteResult r;
  r.tool_call_id = call.tool_call_id;
  r.ok = false;
  r.is_error = true;
  r.content = std::move(content);
  r.error_code = std::string(code);
  r.command_shell_id = shell_id;
  r.duration_ms = tools::elapsed_ms(started);
  return r;
}

}  // namespace

tools::shell::ShellCatalog command_shell_catalog(const std::optional<json>& stored) {
  return tools::shell::catalog(configured_command_shell_id(stored));
}

std::expected<tools::shell::ShellCatalog, JsonRpcError> command_shell_catalog(state::AppState& st) {
  auto stored = st.db.read_app_settings();
  if (!stored) return std::unexpected(rpc_err(1000, stored.error().message, "INTERNAL"));
  return command_shell_catalog(*stored);
}

tools::ToolsExecuteResult shell_failure_result(const tools::ToolsExecuteParams& call,
                                               std::string_view code, std::string_view message,
                                               const std::optional<std::string>& command_shell_id,
                                               std::chrono::steady_clock::time_point started) {
  json content = {{"error", message}, {"code", code}};
  if (command_shell_id) content["commandShellId"] = *command_shell_id;
  return failed(call, code, std::move(content), command_shell_id, started);
}

tools::ToolsExecuteResult shell_changed_result(const tools::ToolsExecuteParams& call,
                                               std::string_view expected_id,
                                               const std::optional<std::string>& expected_dialect,
                                               const std::optional<std::string>& current_id,
                                               const std::optional<std::string>& current_dialect,
                                               std::chrono::steady_clock::time_point started) {
  const std::string current = current_id.value_or("none");
  const std::string message = "command shell changed: expected '" + std::string(expected_id) +
                              "', current effective shell is '" + current + "'";
  json content = {{"error", message},
                  {"code", "COMMAND_SHELL_CHANGED"},
                  {"expectedCommandShellId", expected_id},
                  {"commandShellId", current}};
  if (expected_dialect) content["expectedCommandShellDialect"] = *expected_dialect;
  if (current_dialect) content["commandShellDialect"] = *current_dialect;
  return failed(call, "COMMAND_SHELL_CHANGED", std::move(content), current_id, started);
}

std::expected<std::string, tools::ToolsExecuteResult> check_command_shell(
    const std::optional<json>& stored, const tools::ToolsExecuteParams& call,
    std::chrono::steady_clock::time_point started) {
  const tools::shell::ShellCatalog catalog = command_shell_catalog(stored);
  if (!catalog.effective)
    return std::unexpected(
        shell_failure_result(call, "SHELL_NOT_FOUND", kNoShell, catalog.configuredId, started));
  const tools::shell::ShellOption& shell = *catalog.effective;
  if (!call.expected_command_shell_id)
    return std::unexpected(shell_failure_result(
        call, "COMMAND_SHELL_CHANGED", "expectedCommandShellId is required for Bash execution",
        shell.id, started));
  if (call.expected_command_shell_dialect &&
      *call.expected_command_shell_dialect == shell.dialect &&
      *call.expected_command_shell_id == shell.id)
    return shell.id;
  return std::unexpected(shell_changed_result(call, *call.expected_command_shell_id,
                                              call.expected_command_shell_dialect, shell.id,
                                              shell.dialect, started));
}

}  // namespace rpc
