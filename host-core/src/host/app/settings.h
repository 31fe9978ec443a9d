// Application settings: validation, merge and normalisation of the settings object that the
// desktop keeps in the host (key-value namespace "app", key "app").
//
// Validation, merge and normalisation are pure functions over JSON values (the sandbox's checks
// among them resolve paths on disk). The steps that need
// the database (media-binding pruning and the command-shell gate, settings_gate.cpp) take it from
// a caller that holds the state lock. The methods settings.get and settings.set
// (rpc/methods_app.cpp) put them together. The stored value is read by every reader through
// db::model::Database::read_app_settings, which takes a damaged value as none (for every reader
// but the shell sandbox: stored_sandbox_setting).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/model.h"
#include "common/error_object.h"

namespace tools {
struct SandboxSetting;
}  // namespace tools

namespace rpc {

// The object answered when nothing is stored.
nlohmann::json default_settings_value();

// Checks the keys the host understands; the first failure is a 1002 error object
// (INVALID_PARAMS, or COMMAND_SHELL_INVALID for defaultCommandShell). shellSandbox's messages
// are tools/confinement/sandbox_policy.h's sandbox_setting_error (the data root `data_root` and the
// credential stores of the home folder counting as denied). A value that is not an object
// passes (the caller decides what to do with it).
std::optional<JsonRpcError> validate_settings_value(const nlohmann::json& value,
                                                    const std::filesystem::path& data_root);

// Top-level merge: every member of `incoming` replaces the stored member of the same name
// (nested objects whole, null kept as null). A non-object `incoming` replaces everything.
nlohmann::json merge_settings_value(const std::optional<nlohmann::json>& stored,
                                    const nlohmann::json& incoming);

// Normalises an object (non-objects come back unchanged): drops planApprovalPermissionMode,
// promptEnhancementSystemPrompt, an invalid terminalShell and an invalid or blank
// promptEnhancementUserTemplate; turns defaultMode "chat" into "plan"; sets defaultCommandShell to
// "bash" unless it names a known shell and largePasteThreshold to 600 unless it is an integer
// from 1 to 1000000; rewrites a non-null networkPolicy as {mode, insecureNoticeAcknowledged when
// true}, taking the mode from `mode`, else from allowInsecureUserEndpoints (false: strict), else
// relaxed. shellSandbox is kept as it is, even one that fails its checks: the value is what gets
// stored, and such a setting must keep failing the Bash calls (tools/confinement/sandbox_policy.h's
// read_sandbox_setting) until the user sets shellSandbox itself, never turn into the defaults.
nlohmann::json normalize_settings_value(nlohmann::json value);

// What settings.get answers for a normalised value: the same without a shellSandbox that every
// Bash call refuses (tools::read_sandbox_setting with `data_root`: it resolves paths, so call it
// without the state lock). Non-objects come back unchanged.
nlohmann::json settings_answer(nlohmann::json value, const std::filesystem::path& data_root);

// The shell sandbox setting of the stored settings `stored`, read by
// db::model::Database::read_app_settings with `unreadable` (why the stored value could not be
// read, if so): tools::read_sandbox_setting with `data_root` (it resolves paths, so call it
// without the state lock), except that settings that cannot be read fail every Bash call rather
// than count as none, since what they held may have been tighter than the defaults. Until
// settings.set stores new settings: SANDBOX_UNAVAILABLE "the stored settings cannot be read:
// <why>; set shellSandbox with settings.set to run commands again".
Result<tools::SandboxSetting> stored_sandbox_setting(const std::optional<nlohmann::json>& stored,
                                                     const std::optional<std::string>& unreadable,
                                                     const std::filesystem::path& data_root);

// None when `promptEnhancementUserTemplate` is acceptable, else the message.
std::optional<std::string> prompt_enhancement_template_error(const nlohmann::json& value);

// `defaultCommandShell` of the stored settings when it is a string, else none.
std::optional<std::string> configured_command_shell_id(const std::optional<nlohmann::json>& stored);

// The id of the effective command shell for the stored settings, or none.
std::optional<std::string> effective_command_shell_id(const std::optional<nlohmann::json>& stored);

// Sets every media binding (model and fallback of image and video) that does not name an
// existing provider to null (the key stays); returns whether anything changed, or the provider
// lookup's error. Caller holds the state lock.
Result<bool> prune_unresolvable_media_bindings(db::model::Database& db, nlohmann::json& settings);

// Refuses a change of the command shell while work is running. First expires the pending plan
// approvals whose time is up (so they no longer count), then answers 1008
// PLAN_CONFIGURATION_BLOCKED while a turn runs, a plan approval is pending or a plan execution
// is queued or running; 1000 INTERNAL on database failures. Caller holds the state lock.
std::optional<JsonRpcError> gate_default_command_shell_setting(db::model::Database& db);

}  // namespace rpc
