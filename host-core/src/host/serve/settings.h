// Application settings: validation, merge and normalisation of the settings object that the
// desktop keeps in the host (key-value namespace "app", key "app").
//
// These are pure functions over JSON values; the methods settings.get/settings.set (in
// rpc/settings_methods.*) add the database, the locks and the gates.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/model.h"
#include "serve/error_object.h"

namespace rpc {

// The object answered when nothing is stored.
nlohmann::json default_settings_value();

// Checks the keys the host understands; the first failure is a 1002 error object
// (INVALID_PARAMS, or COMMAND_SHELL_INVALID for defaultCommandShell). A value that is not an
// object passes (the caller decides what to do with it).
std::optional<JsonRpcError> validate_settings_value(const nlohmann::json& value);

// Top-level merge: every member of `incoming` replaces the stored member of the same name
// (nested objects whole, null kept as null). A non-object `incoming` replaces everything.
nlohmann::json merge_settings_value(const std::optional<nlohmann::json>& stored,
                                    const nlohmann::json& incoming);

// Normalises an object (non-objects come back unchanged).
nlohmann::json normalize_settings_value(nlohmann::json value);

// None when `promptEnhancementUserTemplate` is acceptable, else the message.
std::optional<std::string> prompt_enhancement_template_error(const nlohmann::json& value);

// `defaultCommandShell` of the stored settings when it is a string, else none.
std::optional<std::string> configured_command_shell_id(const std::optional<nlohmann::json>& stored);

// The id of the effective command shell for the stored settings, or none.
std::optional<std::string> effective_command_shell_id(const std::optional<nlohmann::json>& stored);

// Sets every media binding whose provider no longer exists to null (the key stays); returns
// whether anything changed, or the provider lookup's error.
Result<bool> prune_unresolvable_media_bindings(db::model::Database& db, nlohmann::json& settings);

// Refuses a change of the command shell while work is running: 1008
// PLAN_CONFIGURATION_BLOCKED while a turn runs, a plan approval is pending or a plan execution
// is queued or running; 1000 INTERNAL on database failures. Caller holds the state lock.
std::optional<JsonRpcError> gate_default_command_shell_setting(db::model::Database& db);

}  // namespace rpc
