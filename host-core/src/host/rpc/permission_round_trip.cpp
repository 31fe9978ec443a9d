#include "rpc/permission_round_trip.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "db/audit_log.h"
#include "rpc/tool_control.h"
#include "runtime/select.h"

namespace rpc {

using nlohmann::json;
using permissions::PermissionDecision;

namespace {

// The user's answer, or none when the call was aborted while it waited.
std::optional<PermissionDecision> wait_for_answer(
    const state::SharedStateHandle& state, const tools::ToolsExecuteParams& call,
    ToolCallContext& ctx, runtime::OneShotReceiver<PermissionDecision>& answer) {
  if (!ctx.cancellation) return answer.recv().value_or(PermissionDecision::Deny);
  auto which = runtime::wait_either(answer, *ctx.cancellation, [](bool raised) { return raised; });
  if (!which) {
    // Without a way to wait on both, waiting on the answer alone would ignore an abort: deny.
    spdlog::warn("permission wait failed session_id={} tool_call_id={} error={}", call.session_id,
                 call.tool_call_id, which.error().message);
    return PermissionDecision::Deny;
  }
  if (*which == runtime::Either::kFirst) return answer.recv().value_or(PermissionDecision::Deny);
  cancel_pending_permission(state, call);
  return std::nullopt;
}

}  // namespace

PermissionOutcome run_permission_phase(
    const state::SharedStateHandle& state, Outgoing& out, const tools::ToolsExecuteParams& call,
    ToolCallContext& ctx, const std::optional<permissions::PermissionRequest>& request,
    std::optional<runtime::OneShotReceiver<PermissionDecision>>& answer,
    std::optional<PermissionDecision> automatic) {
  auto aborted = [&] {
    cancel_pending_permission(state, call);
    ctx.permission_wait_ms = tools::elapsed_ms(ctx.start);
    return PermissionOutcome::kAborted;
  };
  if (bash_cancellation_requested(ctx.cancellation)) return aborted();

  std::optional<PermissionDecision> decision = automatic;
  if (request && answer) {
    send_notification(out, "permissions.request", permissions::to_json(*request));
    spdlog::info("permission required session_id={} tool_call_id={} tool={} request_id={}",
                 call.session_id, call.tool_call_id, call.tool_name, request->request_id);
    decision = wait_for_answer(state, call, ctx, *answer);
    if (!decision) {
      ctx.permission_wait_ms = tools::elapsed_ms(ctx.start);
      return PermissionOutcome::kAborted;
    }
  }
  // An abort that arrived together with an allow still wins.
  if (bash_cancellation_requested(ctx.cancellation)) return aborted();
  ctx.permission_wait_ms = tools::elapsed_ms(ctx.start);
  switch (decision.value_or(PermissionDecision::Deny)) {
    case PermissionDecision::AllowOnce:
      return PermissionOutcome::kAllowOnce;
    case PermissionDecision::AllowSession:
      return PermissionOutcome::kAllowSession;
    case PermissionDecision::Deny:
    case PermissionDecision::AllowAlways:  // never a tool call's answer (the manager denies it)
      break;
  }
  return PermissionOutcome::kDeny;
}

json refuse_call(const state::SharedStateHandle& state, const tools::ToolsExecuteParams& call,
                 const ToolCallContext& ctx, bool aborted) {
  cancel_pending_permission(state, call);
  auto st = state->lock();
  const std::string code(permissions::denial_code(ctx.session_mode, call.tool_name, aborted));
  const char* text = aborted ? "tool aborted" : "permission denied";
  json payload = {{"toolName", call.tool_name},
                  {"toolCallId", call.tool_call_id},
                  {"mode", ctx.session_mode},
                  {"externalPathPermission", ctx.external_path_permission},
                  {"prompted", ctx.prompted},
                  {"permissionWaitMs", ctx.permission_wait_ms},
                  {"totalMs", tools::elapsed_ms(ctx.start)}};
  if (ctx.command_shell_id) payload["commandShellId"] = *ctx.command_shell_id;
  (void)audit::append_to(st->db.conn, aborted ? "tool_aborted" : "tool_denied", call.session_id,
                         std::move(payload));
  tools::ToolsExecuteResult result;
  result.tool_call_id = call.tool_call_id;
  result.ok = false;
  result.is_error = true;
  result.content = json{{"error", text}, {"code", code}};
  result.duration_ms = 0;
  result.denied = !aborted;
  result.error_code = code;
  result.command_shell_id = ctx.command_shell_id;
  return tools::to_json(result);
}

}  // namespace rpc
