#include "rpc/methods_tool_control.h"

#include <filesystem>

#include "json/params.h"
#include "rpc/error_mappers.h"
#include "rpc/scheduled_tools.h"
#include "rpc/todos.h"
#include "rpc/tool_confinement.h"
#include "rpc/tool_workspace.h"
#include "common/scratch.h"
#include "sessions/rewrite.h"
#include "sessions/rows.h"
#include "tools/catalog.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/hashline/store.h"
#include "turn/permission_mode.h"
#include "turn/permissions.h"
#include "turn/review.h"

namespace rpc::methods {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {


}  // namespace

HandlerResult permissions_evaluate(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::string session_id = ::json::get_string(params, "sessionId").value_or("");
  const std::string tool_name = ::json::get_string(params, "toolName").value_or("");
  const std::optional<std::string> declared_risk = ::json::get_string(params, "declaredRisk");
  std::optional<std::vector<std::string>> plan_safe =
      ::json::get_string_list(params, "planSafeActions");
  if (plan_safe && plan_safe->empty()) plan_safe.reset();
  json args = json::object();
  if (const json* given = ::json::member(params, "args"); given != nullptr && !given->is_null())
    args = *given;

  std::string session_mode;
  {
    auto st = state->lock();
    auto mode = sessions::session_mode(st->db, session_id);
    if (!mode) return std::unexpected(internal(mode.error()));
    if (!*mode) return std::unexpected(rpc_err(1007, "session not found", "SESSION_NOT_FOUND"));
    session_mode = std::move(**mode);
  }
  // A call the sandbox's setting leaves uncertain (it cannot be read) is never decided here.
  auto confinement = confine_call(state, session_id, session_mode, tool_name, args);
  const bool confined = !confinement || (*confinement && !(*confinement)->findings.empty());

  auto st = state->lock();
  auto permission_mode = permissions::effective_permission_mode(st->db, session_id);
  if (!permission_mode) return std::unexpected(internal(permission_mode.error()));

  auto workspace = resolve_tool_workspace_for_call(*st, session_id, args);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const std::optional<fs::path> scratch_dir = scratch::session_dir(st->data_root, session_id);
  const bool external = requires_external_path_permission(*workspace, scratch_dir, tool_name, args);

  const std::string effective = permission_mode->value_or("ask");
  permissions::AutoDecisionInput input{
      .session_id = session_id,
      .tool_name = tool_name,
      .session_mode = session_mode,
      .permission_mode = effective,
      .declared_risk =
          declared_risk ? std::optional<std::string_view>(*declared_risk) : std::nullopt,
      .plan_safe_actions = plan_safe ? &*plan_safe : nullptr,
      .external_path = external,
      .leaves_sandbox = tool_name == "Bash" && tools::leaves_sandbox(args),
      .confined = confined,
  };
  auto decision =
      permissions::PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
          input, st->session_grants);
  const permissions::Risk risk =
      permissions::PermissionManager::tool_risk_with_declared(tool_name, input.declared_risk);
  return json{{"decision", decision ? json(permissions::to_string(*decision)) : json(nullptr)},
              {"risk", permissions::to_string(risk)},
              {"externalPathPermission", external}};
}

HandlerResult permissions_pending(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::optional<std::string> session_id = ::json::get_string(params, "sessionId");
  auto st = state->lock();
  json requests = json::array();
  for (const auto& pending : st->permissions.pending_requests(
           session_id ? std::optional<std::string_view>(*session_id) : std::nullopt))
    requests.push_back(permissions::to_json(pending));
  return json{{"requests", std::move(requests)}};
}

HandlerResult permissions_resolve(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto request_id = require_string(params, "requestId");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  // Only an exact allow word allows; a misspelt or missing answer must never let a call run.
  permissions::PermissionDecision decision = permissions::PermissionDecision::Deny;
  if (auto word = ::json::get_string(params, "decision")) {
    if (*word == "allow-once") decision = permissions::PermissionDecision::AllowOnce;
    if (*word == "allow-session") decision = permissions::PermissionDecision::AllowSession;
    if (*word == "allow-always") decision = permissions::PermissionDecision::AllowAlways;
  }
  auto st = state->lock();
  auto resolved = st->pending_permissions.resolve(st->permissions, *request_id, decision);
  if (!resolved) return std::unexpected(permission_answer_err(std::move(resolved.error())));
  return json{{"ok", true}};
}

HandlerResult permissions_list_session_grants(const state::SharedStateHandle& state, Outgoing&,
                                              json& params) {
  const std::string session_id = ::json::get_string(params, "sessionId").value_or("");
  auto st = state->lock();
  json grants = json::array();
  if (auto it = st->session_grants.find(session_id); it != st->session_grants.end())
    for (const auto& name : it->second) grants.push_back(name);
  return json{{"grants", std::move(grants)}};
}

HandlerResult permissions_clear_session_grants(const state::SharedStateHandle& state, Outgoing&,
                                               json& params) {
  const std::string session_id = ::json::get_string(params, "sessionId").value_or("");
  auto st = state->lock();
  st->session_grants.erase(session_id);
  return json{{"ok", true}};
}

HandlerResult todos_get(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const json* id = ::json::member(params, "sessionId");
  if (id == nullptr || !id->is_string())
    return std::unexpected(rpc_err(1002, "sessionId required", "INVALID_ARGUMENT"));
  auto st = state->lock();
  return todos::get_from(*st, id->get<std::string>());
}

HandlerResult review_rollback(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto session_id = require_string(params, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto snapshot_id = require_string(params, "snapshotId");
  if (!snapshot_id) return std::unexpected(std::move(snapshot_id.error()));

  auto st = state->lock();
  auto workspace = resolve_tool_workspace(*st, *session_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto outcome =
      review::rollback_change(st->data_root, *session_id, *snapshot_id, fs::path(*workspace));
  if (!outcome) return std::unexpected(internal(outcome.error()));
  if (outcome->status == "rolledBack" || outcome->status == "alreadyRolledBack") {
    // Line tags issued for the file before the rollback must no longer match it.
    const fs::path root = outcome->root.value_or(fs::path(*workspace));
    st->hashline->invalidate_path(*session_id,
                                  tools::hashline::store::canonical_key(root / outcome->path));
    auto marked = sessions::update_tool_review_state(st->db, *session_id, outcome->message_id,
                                                     *snapshot_id, "rolledBack");
    if (!marked) return std::unexpected(internal(marked.error()));
  }
  return outcome->to_json();
}

HandlerResult tools_list(const state::SharedStateHandle&, Outgoing&, json&) {
  json tools = tools::builtin_tool_defs(permissions::tool_risk_word);
  for (auto& def : scheduled_tools::definitions()) tools.push_back(std::move(def));
  return json{{"tools", std::move(tools)}};
}

HandlerResult tools_abort(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto session_id = require_string(params, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto tool_call_id = require_string(params, "toolCallId");
  if (!tool_call_id) return std::unexpected(std::move(tool_call_id.error()));
  auto st = state->lock();
  // The switch goes up before the pending request is denied: the waiting call does not take the
  // state lock, and a call that wakes on the denial must already see that it was aborted.
  const auto outcome = st->bash_cancellations.abort_or_queue(*session_id, *tool_call_id);
  const bool cancelled =
      st->pending_permissions.cancel_for_tool(st->permissions, *session_id, *tool_call_id);
  const bool found = cancelled || outcome.aborted;
  return json{{"ok", true},
              {"found", found},
              {"queued", outcome.queued},
              {"aborted", found || outcome.queued}};
}

}  // namespace rpc::methods
