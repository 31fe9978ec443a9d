#include "rpc/capability_params.h"

#include "json/params.h"
#include "text/whitespace.h"

namespace rpc {
namespace ac = agent_capabilities;

namespace {

constexpr int64_t kInvalidParams = 1002;
constexpr int64_t kCapabilityInvalid = 1018;

JsonRpcError invalid(std::string message) {
  return rpc_err(kInvalidParams, std::move(message), "INVALID_PARAMS");
}
JsonRpcError capability_invalid(std::string message) {
  return rpc_err(kCapabilityInvalid, std::move(message), "CAPABILITY_INVALID");
}

// A string member holding something besides white space.
std::optional<std::string> non_blank(const nlohmann::json& obj, std::string_view key) {
  auto s = json::get_string(obj, key);
  if (!s || text::is_blank(*s)) return std::nullopt;
  return s;
}

}  // namespace

std::expected<activation::ActivationScope, JsonRpcError> parse_scope(const nlohmann::json& params) {
  Result<activation::ActivationScope> scope;
  if (const auto* s = json::member(params, "scope")) {
    scope = activation::read_scope(*s);
  } else {
    const auto* mode = json::member(params, "mode");
    const auto* projects = json::member(params, "projects");
    nlohmann::json composed = {{"mode", mode ? *mode : nlohmann::json("global")},
                               {"projects", projects ? *projects : nlohmann::json::array()}};
    scope = activation::read_scope(composed);
  }
  if (!scope) return std::unexpected(invalid(scope.error().message));
  return std::move(*scope);
}

std::expected<CapabilityQuery, JsonRpcError> parse_capability_query(const nlohmann::json& params) {
  CapabilityQuery q;
  if (auto level = json::get_string(params, "level")) {
    auto parsed = ac::parse_level(*level);
    if (!parsed) return std::unexpected(capability_invalid(parsed.error().message));
    q.level = *parsed;
  }
  q.project_path = non_blank(params, "projectPath");
  if (q.level == ac::CapabilityLevel::kProject && !q.project_path)
    return std::unexpected(
        capability_invalid("projectPath required for project capability queries"));
  return q;
}

std::expected<CapabilityTarget, JsonRpcError> parse_capability_target(const nlohmann::json& params,
                                                                      std::string_view member) {
  const auto* target = json::member(params, member);
  if (target == nullptr) return std::unexpected(invalid(std::string(member) + " required"));
  auto level = json::get_string(*target, "level");
  if (!level)
    return std::unexpected(invalid(std::string(member) + ".level must be 'global' or 'project'"));
  auto parsed = ac::parse_level(*level);
  if (!parsed) return std::unexpected(capability_invalid(parsed.error().message));
  CapabilityTarget t;
  t.level = *parsed;
  if (auto path = non_blank(*target, "projectPath"))
    t.project_path = ac::normalize_project_path(*path);
  if (t.level == ac::CapabilityLevel::kProject && !t.project_path)
    return std::unexpected(
        capability_invalid("CAPABILITY_INVALID: projectPath is required for project capabilities"));
  return t;
}

std::expected<std::optional<ac::CapabilityLevel>, JsonRpcError> parse_optional_level(
    const nlohmann::json& params) {
  auto level = json::get_string(params, "level");
  if (!level) return std::optional<ac::CapabilityLevel>{};
  auto parsed = ac::parse_level(*level);
  if (!parsed) return std::unexpected(invalid(parsed.error().message));
  return std::optional<ac::CapabilityLevel>{*parsed};
}

std::expected<user_skills::UserSkillInput, JsonRpcError> parse_skill_input(
    const nlohmann::json& params) {
  const auto* wrapped = json::member(params, "skill");
  auto input = user_skills::read_skill_input(wrapped != nullptr ? *wrapped : params);
  if (!input) return std::unexpected(invalid(input.error().message));
  return std::move(*input);
}

std::expected<user_subagents::UserSubagentInput, JsonRpcError> parse_subagent_input(
    const nlohmann::json& params) {
  const auto* wrapped = json::member(params, "subagent");
  auto input = user_subagents::read_subagent_input(wrapped != nullptr ? *wrapped : params);
  if (!input) return std::unexpected(invalid(input.error().message));
  return std::move(*input);
}

}  // namespace rpc
