// The permission phase of a tool call: the request to the user, the wait for the answer or the
// call's abort switch, and the refusal that ends a denied or aborted call.
//
// A call decided automatically passes through the same phase (final abort check, wait time). A
// call that must ask has its request created and registered under the state lock before this
// phase, so `permissions.pending` lists it before `permissions.request` goes out; the notification
// then precedes the call's response line.
//
// The wait is one kit wait over the one-shot answer and the abort switch (runtime/select.h): an
// answer takes effect, a closed answer channel denies, a raised switch aborts (and denies the
// request); when both are there, either may win. No state lock is held while waiting.
//
// Thread safety: runs on the call's request thread; the support functions of tool_control.h take
// the lock for their short steps.
#pragma once

#include <optional>

#include "rpc/tool_pipeline.h"
#include "runtime/oneshot.h"
#include "turn/permissions.h"

namespace rpc {

enum class PermissionOutcome { kAllowOnce, kAllowSession, kDeny, kAborted };

// `request` and `answer`: the request created for the call, if one was; `automatic`: the
// automatic decision otherwise. Sets ctx.permission_wait_ms (milliseconds since the call's start).
PermissionOutcome run_permission_phase(
    const state::SharedStateHandle& state, Outgoing& out, const tools::ToolsExecuteParams& call,
    ToolCallContext& ctx, const std::optional<permissions::PermissionRequest>& request,
    std::optional<runtime::OneShotReceiver<permissions::PermissionDecision>>& answer,
    std::optional<permissions::PermissionDecision> automatic);

// The refused call's answer: TOOL_ABORTED "tool aborted" (`denied` false) when aborted, else the
// denial word of the session's mode and the tool ("permission denied", `denied` true); audit row
// "tool_aborted" or "tool_denied". Any pending request of the call is denied first.
nlohmann::json refuse_call(const state::SharedStateHandle& state,
                           const tools::ToolsExecuteParams& call, const ToolCallContext& ctx,
                           bool aborted);

}  // namespace rpc
