#include "rpc/tool_control.h"

namespace rpc {

void clear_bash_cancellation(const state::SharedStateHandle& state,
                             const tools::ToolsExecuteParams& call) {
  if (call.tool_name != "Bash" && call.tool_name != "GenerateImages") return;
  runtime::CtxScope shield(nullptr);
  auto st = state->lock();
  st->bash_cancellations.clear(call.session_id, call.tool_call_id);
}

bool cancel_pending_permission(const state::SharedStateHandle& state,
                               const tools::ToolsExecuteParams& call) {
  runtime::CtxScope shield(nullptr);
  auto st = state->lock();
  return st->pending_permissions.cancel_for_tool(st->permissions, call.session_id,
                                                 call.tool_call_id);
}

bool bash_cancellation_requested(const std::optional<runtime::WatchReceiver<bool>>& switch_rx) {
  return switch_rx && switch_rx->valid() && switch_rx->borrow();
}

}  // namespace rpc
