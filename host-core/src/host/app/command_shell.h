// The command shell a Bash call runs in, and the failed results of a call whose shell does not
// match.
//
// The desktop writes each Bash command for one shell and dialect (`expectedCommandShellId`,
// `expectedCommandShellDialect`); the host runs it only in that shell. The catalogue is built
// afresh from the stored `defaultCommandShell` on every look, and the tool pipeline looks with
// the settings it reads at a call's entry and again just before the run, so a change of the
// setting between the two is caught by the second check.
//
// Failed results (never audited): SHELL_NOT_FOUND "No usable command shell was found. Install or
// enable a supported shell and try again." with the configured id; COMMAND_SHELL_CHANGED
// "expectedCommandShellId is required for Bash execution" with the effective id; and
// COMMAND_SHELL_CHANGED "command shell changed: expected '<id>', current effective shell is
// '<id or none>'" with both ids and the dialects given.
//
// Thread safety: command_shell_catalog(AppState&) runs under the state lock; the rest is pure.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_object.h"
#include "app/state.h"
#include "tools/shell.h"
#include "tools/tool_call.h"

namespace rpc {

// The catalogue for the stored settings value (none, or anything without a string
// `defaultCommandShell`, counts as no configured shell).
tools::shell::ShellCatalog command_shell_catalog(const std::optional<nlohmann::json>& stored);

// The same, reading the settings; a read failure is 1000 INTERNAL with its text.
std::expected<tools::shell::ShellCatalog, JsonRpcError> command_shell_catalog(state::AppState& st);

// A failed call: content {"error": message, "code": code[, "commandShellId": id]}, errorCode =
// code, commandShellId when given, durationMs since `started`, no `denied`.
tools::ToolsExecuteResult shell_failure_result(const tools::ToolsExecuteParams& call,
                                               std::string_view code, std::string_view message,
                                               const std::optional<std::string>& command_shell_id,
                                               std::chrono::steady_clock::time_point started);

// COMMAND_SHELL_CHANGED for an expected shell that is not the effective one (currentId "none"
// in the text and content when there is no effective shell; left out of the result then).
tools::ToolsExecuteResult shell_changed_result(const tools::ToolsExecuteParams& call,
                                               std::string_view expected_id,
                                               const std::optional<std::string>& expected_dialect,
                                               const std::optional<std::string>& current_id,
                                               const std::optional<std::string>& current_dialect,
                                               std::chrono::steady_clock::time_point started);

// The check of a Bash call against the stored settings value `stored` (none when nothing is
// stored): the effective shell's id when the expected id and dialect match it exactly; else the
// failed result.
std::expected<std::string, tools::ToolsExecuteResult> check_command_shell(
    const std::optional<nlohmann::json>& stored, const tools::ToolsExecuteParams& call,
    std::chrono::steady_clock::time_point started);

}  // namespace rpc
