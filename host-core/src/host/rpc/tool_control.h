// The bookkeeping that ties a running `tools.execute` call to the methods that steer it from
// other requests (`tools.abort`, `permissions.resolve`): dropping a call's cancellation switch
// when it ends, denying its pending permission request, and reading its switch.
//
// Thread safety: clear_bash_cancellation and cancel_pending_permission take the state lock
// themselves (do not hold it when calling them) under a null context, so they also run during
// the unwinding of a cancelled request and never throw. bash_cancellation_requested reads the
// watch only: no wait, no state lock.
#pragma once

#include <optional>

#include "runtime/watch.h"
#include "app/state.h"
#include "tools/tool_call.h"

namespace rpc {

// For Bash and GenerateImages: forgets the call's cancellation registration and any abort
// tombstone of its (session id, tool call id). Other tools: nothing.
void clear_bash_cancellation(const state::SharedStateHandle& state,
                             const tools::ToolsExecuteParams& call);

// Denies the call's pending permission request, if one is registered; whether one was.
bool cancel_pending_permission(const state::SharedStateHandle& state,
                               const tools::ToolsExecuteParams& call);

// The switch's current value; false without a switch.
bool bash_cancellation_requested(const std::optional<runtime::WatchReceiver<bool>>& switch_rx);

}  // namespace rpc
