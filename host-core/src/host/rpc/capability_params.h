// Parameter readers shared by the skill, subagent, MCP-server and plug-in methods: an
// activation scope, a capability level with an optional project path (a query and a stricter
// transfer target) and a bare optional level.
//
// Each reads only the members named below from the request's `params` and returns the value or
// a finished error object. They are pure and run before the handler takes the state lock, so a
// malformed request never waits for it.
//
// The plain member forms of these methods use the shared readers: required strings through
// rpc::require_id / rpc::require_string ("<key> required"), optional strings through
// json::get_string, booleans with a default through json::get_bool(...).value_or(default), and
// string lists through json::get_strict_string_list (a list holding any non-string is absent).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/activation.h"
#include "capabilities/levels.h"
#include "capabilities/skills/records.h"
#include "capabilities/subagents/records.h"
#include "common/error_object.h"

namespace rpc {

// `scope` when present (null included) is read as the scope; otherwise {mode: params.mode or
// "global", projects: params.projects or []} is. Unreadable: 1002 INVALID_PARAMS with the
// reader's text. The scope is not normalised.
std::expected<activation::ActivationScope, JsonRpcError> parse_scope(const nlohmann::json& params);

struct CapabilityQuery {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::kGlobal;
  std::optional<std::string> project_path;  // as sent; absent when missing, not a string or blank
};

// `level`: a string "global"/"project" (else 1018 "CAPABILITY_INVALID: unknown level \"x\""),
// global when missing or not a string. A project level without a path: 1018
// "projectPath required for project capability queries".
std::expected<CapabilityQuery, JsonRpcError> parse_capability_query(const nlohmann::json& params);

struct CapabilityTarget {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::kGlobal;
  std::optional<std::string> project_path;  // normalised; absent when missing or blank
};

// Reads params[member] ("from" or "to"):
//   member missing:                 1002 "<member> required"
//   its level missing / not string: 1002 "<member>.level must be 'global' or 'project'"
//   its level unknown:              1018 "CAPABILITY_INVALID: unknown level \"x\""
//   project level without a path:   1018 "CAPABILITY_INVALID: projectPath is required for
//                                        project capabilities"
std::expected<CapabilityTarget, JsonRpcError> parse_capability_target(const nlohmann::json& params,
                                                                      std::string_view member);

// `level` when it is a string, parsed (unknown: 1002 INVALID_PARAMS with the CAPABILITY_INVALID
// text); none when missing or not a string.
std::expected<std::optional<agent_capabilities::CapabilityLevel>, JsonRpcError>
parse_optional_level(const nlohmann::json& params);

// `skill` when present (whatever its value) is read as the input, else the whole `params`.
// Unreadable (a wrong member type, `skill` not an object, a repeated member): 1002
// INVALID_PARAMS with the reader's text.
std::expected<user_skills::UserSkillInput, JsonRpcError> parse_skill_input(
    const nlohmann::json& params);

// `subagent` when present (whatever its value) is read as the input, else the whole `params`;
// failures as for parse_skill_input.
std::expected<user_subagents::UserSubagentInput, JsonRpcError> parse_subagent_input(
    const nlohmann::json& params);

}  // namespace rpc
