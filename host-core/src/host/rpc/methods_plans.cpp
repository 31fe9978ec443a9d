#include "rpc/methods_plans.h"

#include <optional>
#include <string>

#include "json/params.h"
#include "rpc/error_mappers.h"
#include "rpc/tool_workspace.h"
#include "turn/plans/manager.h"
#include "sessions/plans/model.h"
#include "sessions/plans/repository.h"

namespace rpc::methods {
namespace {

using nlohmann::json;
using plans::model::PlanManager;

template <class T>
using Param = std::expected<T, JsonRpcError>;

// Absent or not a string: "plan"; otherwise exactly "plan" or "goal".
Param<std::string> kind_param(const json& params) {
  auto given = ::json::get_string(params, "kind");
  if (!given) return std::string("plan");
  if (auto kind = plans::model::normalize_kind(*given)) return std::move(*kind);
  return std::unexpected(rpc_err(1002, "kind must be 'plan' or 'goal'", "INVALID_PARAMS"));
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The params of `plans.changed` for a claimed or finished execution.
json execution_changed(const plans::model::PlanExecution& e) {
  return json{{"sessionId", e.session_id},
              {"proposalId", e.proposal_id},
              {"kind", e.kind},
              {"state", "inactive"},
              {"execution", plans::model::to_json(e)}};
}

json proposals_json(const std::vector<plans::model::PlanProposal>& list) {
  json out = json::array();
  for (const auto& p : list) out.push_back(plans::model::to_json(p));
  return out;
}

}  // namespace

HandlerResult plans_enter(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  ASSIGN_OR_RETURN(auto session_id, require_text(params, "sessionId"));
  ASSIGN_OR_RETURN(auto turn_id, require_text(params, "turnId"));
  ASSIGN_OR_RETURN(auto tool_call_id, require_text(params, "toolCallId"));
  ASSIGN_OR_RETURN(auto kind, kind_param(params));
  auto st = state->lock();
  if (auto s = PlanManager::enter(st->db, session_id, turn_id, tool_call_id, kind); !s)
    return std::unexpected(plan_rpc_err(std::move(s.error())));
  auto plan_state = PlanManager::state_for_session(st->db, session_id);
  if (!plan_state) return std::unexpected(plan_rpc_err(std::move(plan_state.error())));
  // Queued under the lock, so no later change of the session can be announced before it.
  send_notification(out, "plans.changed",
                    json{{"sessionId", session_id}, {"state", *plan_state}, {"kind", kind}});
  return json{{"ok", true}, {"state", *plan_state}, {"kind", kind}};
}

HandlerResult plans_submit(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  ASSIGN_OR_RETURN(auto session_id, require_text(params, "sessionId"));
  ASSIGN_OR_RETURN(auto title, require_string(params, "title"));
  ASSIGN_OR_RETURN(auto markdown, require_string(params, "markdown"));
  ASSIGN_OR_RETURN(auto question, require_string(params, "question"));
  ASSIGN_OR_RETURN(auto turn_id, require_text(params, "turnId"));
  ASSIGN_OR_RETURN(auto tool_call_id, require_text(params, "toolCallId"));
  ASSIGN_OR_RETURN(auto kind, kind_param(params));
  json proposal;
  {
    auto st = state->lock();
    ASSIGN_OR_RETURN(auto workspace, resolve_plan_workspace(*st, session_id));
    auto submitted = PlanManager::submit(
        st->db, plans::model::PlanSubmitInput{.workspace = std::move(workspace),
                                              .session_id = session_id,
                                              .turn_id = std::move(turn_id),
                                              .tool_call_id = std::move(tool_call_id),
                                              .kind = kind,
                                              .title = std::move(title),
                                              .markdown = std::move(markdown),
                                              .question = std::move(question)});
    if (!submitted) return std::unexpected(plan_rpc_err(std::move(submitted.error())));
    proposal = plans::model::to_json(*submitted);
  }
  send_notification(out, "plans.changed",
                    json{{"sessionId", session_id},
                         {"state", "awaiting_approval"},
                         {"kind", proposal["kind"]},
                         {"proposalId", proposal["id"]},
                         {"proposal", proposal}});
  return json{{"status", "pending"}, {"proposal", std::move(proposal)}};
}

HandlerResult plans_pending(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::optional<std::string> session_id = ::json::get_string(params, "sessionId");
  auto st = state->lock();
  auto pending = PlanManager::pending_for_session(st->db, session_id);
  if (!pending) return std::unexpected(plan_rpc_err(std::move(pending.error())));
  json plan_state = nullptr;
  json kind = nullptr;
  if (session_id) {
    auto s = PlanManager::state_for_session(st->db, *session_id);
    if (!s) return std::unexpected(plan_rpc_err(std::move(s.error())));
    auto k = plans::repository::session_submit_kind(st->db, *session_id);
    if (!k) return std::unexpected(plan_rpc_err(std::move(k.error())));
    plan_state = *s;
    kind = or_null(*k);
  }
  return json{{"plans", proposals_json(*pending)}, {"state", plan_state}, {"kind", kind}};
}

HandlerResult plans_resolve(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  ASSIGN_OR_RETURN(auto proposal_id, require_text(params, "proposalId"));
  ASSIGN_OR_RETURN(auto session_id, require_text(params, "sessionId"));
  ASSIGN_OR_RETURN(auto turn_id, require_text(params, "turnId"));
  ASSIGN_OR_RETURN(auto tool_call_id, require_text(params, "toolCallId"));
  std::string action = ::json::get_string(params, "action").value_or("");
  const std::optional<int64_t> version = ::json::get_i64(params, "version");
  std::optional<std::string> target = ::json::get_string(params, "targetPermissionMode");
  std::optional<plans::model::PlanResolution> resolution;
  {
    auto st = state->lock();
    std::optional<std::string> workspace;
    // Only an approval reads the file, so only an approval needs the project.
    if (action == "approve") {
      ASSIGN_OR_RETURN(auto found, resolve_plan_workspace_if_available(*st, session_id));
      workspace = std::move(found);
    }
    auto resolved = PlanManager::resolve(
        st->db, plans::model::PlanResolveInput{.version = version,
                                               .proposal_id = std::move(proposal_id),
                                               .session_id = std::move(session_id),
                                               .turn_id = std::move(turn_id),
                                               .tool_call_id = std::move(tool_call_id),
                                               .action = std::move(action),
                                               .workspace = std::move(workspace),
                                               .target_permission_mode = std::move(target)});
    if (!resolved) return std::unexpected(plan_rpc_err(std::move(resolved.error())));
    resolution = std::move(*resolved);
  }
  const auto& p = resolution->proposal;
  const char* plan_state = p.status == "approved" ? "inactive" : "planning";
  json proposal = plans::model::to_json(p);
  json execution =
      resolution->execution ? plans::model::to_json(*resolution->execution) : json(nullptr);
  send_notification(out, "plans.changed",
                    json{{"sessionId", p.session_id},
                         {"state", plan_state},
                         {"kind", p.kind},
                         {"proposalId", p.id},
                         {"proposal", proposal},
                         {"action", or_null(resolution->action)},
                         {"targetPermissionMode", or_null(resolution->target_permission_mode)},
                         {"execution", execution}});
  return json{{"ok", true},
              {"proposal", std::move(proposal)},
              {"state", plan_state},
              {"action", or_null(resolution->action)},
              {"targetPermissionMode", or_null(resolution->target_permission_mode)},
              {"execution", std::move(execution)}};
}

HandlerResult plans_queued_executions(const state::SharedStateHandle& state, Outgoing&,
                                      json& params) {
  const std::optional<std::string> session_id = ::json::get_string(params, "sessionId");
  auto st = state->lock();
  auto queued = PlanManager::queued_executions(st->db, session_id);
  if (!queued) return std::unexpected(plan_rpc_err(std::move(queued.error())));
  json executions = json::array();
  for (const auto& e : *queued) executions.push_back(plans::model::to_json(e));
  return json{{"executions", std::move(executions)}};
}

HandlerResult plans_claim_execution(const state::SharedStateHandle& state, Outgoing& out,
                                    json& params) {
  ASSIGN_OR_RETURN(auto execution_id, require_text(params, "executionId"));
  std::optional<plans::model::PlanExecution> execution;
  {
    auto st = state->lock();
    auto claimed = PlanManager::claim_execution(st->db, execution_id);
    if (!claimed) return std::unexpected(plan_rpc_err(std::move(claimed.error())));
    execution = std::move(*claimed);
  }
  send_notification(out, "plans.changed", execution_changed(*execution));
  return json{{"execution", plans::model::to_json(*execution)}};
}

HandlerResult plans_finish_execution(const state::SharedStateHandle& state, Outgoing& out,
                                     json& params) {
  ASSIGN_OR_RETURN(auto execution_id, require_text(params, "executionId"));
  ASSIGN_OR_RETURN(auto status, require_string(params, "status"));
  std::optional<plans::model::PlanExecution> execution;
  {
    auto st = state->lock();
    const std::optional<std::string> error_code = ::json::get_string(params, "errorCode");
    auto finished = PlanManager::finish_execution(st->db, execution_id, status, error_code);
    if (!finished) return std::unexpected(plan_rpc_err(std::move(finished.error())));
    execution = std::move(*finished);
  }
  send_notification(out, "plans.changed", execution_changed(*execution));
  return json{{"execution", plans::model::to_json(*execution)}};
}

HandlerResult plans_abort(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  ASSIGN_OR_RETURN(auto session_id, require_text(params, "sessionId"));
  bool changed = false;
  std::optional<std::string> kind;
  {
    auto st = state->lock();
    auto aborted = PlanManager::abort_session(st->db, session_id);
    if (!aborted) return std::unexpected(plan_rpc_err(std::move(aborted.error())));
    changed = *aborted;
    if (changed) {
      auto k = plans::repository::session_submit_kind(st->db, session_id);
      if (!k) return std::unexpected(plan_rpc_err(std::move(k.error())));
      kind = std::move(*k);
    }
  }
  if (changed) {
    send_notification(
        out, "plans.changed",
        json{{"sessionId", session_id}, {"state", "planning"}, {"kind", or_null(kind)}});
  }
  return json{{"ok", true}, {"changed", changed}};
}

}  // namespace rpc::methods
