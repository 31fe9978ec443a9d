// The pure decisions of the permission manager: risk, the plan list, the automatic decision,
// reasons and refusal codes.
#include <algorithm>

#include "sessions/vocabulary.h"
#include "turn/permissions.h"

namespace permissions {

namespace {

bool is_edit_or_write(std::string_view tool) { return tool == "Edit" || tool == "Write"; }

}  // namespace

std::string tool_risk_word(std::string_view tool_name) {
  return std::string(
      to_string(PermissionManager::tool_risk_with_declared(tool_name, std::nullopt)));
}

Risk PermissionManager::tool_risk_with_declared(std::string_view tool,
                                                std::optional<std::string_view> declared) {
  if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "TodoWrite" ||
      tool == "ScheduledTaskList")
    return Risk::Low;
  if (tool == "Edit" || tool == "Write" || tool == "Bash" || tool == "ComputerUse" ||
      tool == "GenerateImages")
    return Risk::High;
  // Only plug-in tools may declare their own risk; the text is taken exactly as given.
  if (tool.starts_with("plugin_") && declared) {
    if (*declared == "high") return Risk::High;
    if (*declared == "low") return Risk::Low;
  }
  return Risk::Medium;
}

bool PermissionManager::plan_mode_allows(std::string_view tool) {
  return tool == "BrowserPreview" || tool == "new_context" || tool == "Read" || tool == "Glob" ||
         tool == "Grep" || tool == "Bash";
}

std::optional<PermissionDecision>
PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
    const AutoDecisionInput& in, const SessionGrants& grants) {
  if (sessions::is_contract_mode(in.session_mode)) {
    const bool plan_safe_plugin = in.tool_name.starts_with("plugin_") &&
                                  in.plan_safe_actions != nullptr &&
                                  !in.plan_safe_actions->empty();
    if (!plan_mode_allows(in.tool_name) && !plan_safe_plugin) return PermissionDecision::Deny;
  }
  // Leaving the shell sandbox is the user's own choice, every time.
  if (in.leaves_sandbox && in.tool_name == "Bash")
    return sessions::is_contract_mode(in.session_mode)
               ? std::optional<PermissionDecision>(PermissionDecision::Deny)
               : std::nullopt;
  // So is letting a file tool do what the sandbox keeps from every command.
  if (in.confined)
    return sessions::is_contract_mode(in.session_mode)
               ? std::optional<PermissionDecision>(PermissionDecision::Deny)
               : std::nullopt;
  const bool granted = has_session_grant(grants, in.session_id, in.tool_name);
  if (in.external_path) {
    // Outside the workspace even a low-risk read is asked, unless the user chose "auto" or
    // granted the tool for the session.
    if (in.permission_mode == "auto") return PermissionDecision::AllowOnce;
    if (granted) return PermissionDecision::AllowSession;
    return std::nullopt;
  }
  if (tool_risk_with_declared(in.tool_name, in.declared_risk) == Risk::Low)
    return PermissionDecision::AllowOnce;
  if (in.permission_mode == "accept-edits" && is_edit_or_write(in.tool_name))
    return PermissionDecision::AllowOnce;
  if (in.permission_mode == "auto") return PermissionDecision::AllowOnce;
  if (granted) return PermissionDecision::AllowSession;
  return std::nullopt;
}

void record_session_grant(SessionGrants& grants, std::string_view session_id,
                          std::string_view tool_name) {
  grants[std::string(session_id)].emplace_back(tool_name);
}

bool has_session_grant(const SessionGrants& grants, std::string_view session_id,
                       std::string_view tool_name) {
  auto it = grants.find(std::string(session_id));
  if (it == grants.end()) return false;
  return std::find(it->second.begin(), it->second.end(), tool_name) != it->second.end();
}

std::string_view reason_for(std::string_view tool, bool external_path) {
  if (external_path) return "Accesses a path outside the session workspace";
  if (is_edit_or_write(tool)) return "Modifies files in your workspace";
  if (tool == "Bash") return "Runs a shell command in your workspace";
  if (tool.starts_with("mcp_")) return "MCP server tool requires approval";
  if (tool.starts_with("plugin_")) return "Plugin-provided tool requires approval";
  return "High-risk tool requires approval";
}

std::string_view denial_code(std::string_view session_mode, std::string_view tool,
                             bool aborted) {
  if (aborted) return "TOOL_ABORTED";
  if (sessions::is_contract_mode(session_mode) && !PermissionManager::plan_mode_allows(tool)) {
    if (tool == "Edit") return "EDIT_DISABLED_IN_PLAN";
    if (tool == "Write") return "WRITE_DISABLED_IN_PLAN";
    if (tool.starts_with("plugin_")) return "PLUGIN_DISABLED_IN_PLAN";
    return "TOOL_DISABLED_IN_PLAN";
  }
  return "TOOL_DENIED";
}

}  // namespace permissions
