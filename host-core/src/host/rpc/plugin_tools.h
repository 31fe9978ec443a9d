// Tools the desktop runs itself (names beginning "plugin_" or "mcp_"): the host sends
// `plugins.execute` and waits for the desktop's `plugins.resolveExecution`.
//
// Each dispatch registers a waiter (a one-shot channel) under a new execution id in the
// application state, sends the notification, and waits at most the call's `timeoutMs` (150,000 ms
// when absent) for the answer's `ok`, `content` and `errorCode`. No answer in time, or a closed
// channel, gives TOOL_TIMEOUT "plugin tool dispatch timed out or no desktop runner is attached";
// the waiter is then removed, so a late answer is refused ("unknown executionId"). The waiter is
// removed on every way out, an abandoned request included.
//
// Thread safety: runs on the call's request thread; the state lock is held only to add and to
// remove the waiter, never while waiting. plugins_resolve_execution holds it only to take the
// waiter out and answers the waiting call after releasing it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "rpc/handler.h"
#include "rpc/tool_pipeline.h"
#include "tools/tool_call.h"

namespace rpc {

inline constexpr uint64_t kPluginToolDefaultTimeoutMs = 150'000;

tools::ToolsExecuteResult execute_plugin_tool(const state::SharedStateHandle& state, Outgoing& out,
                                              const tools::ToolsExecuteParams& call,
                                              const ToolCallContext& ctx);

namespace methods {
// `plugins.resolveExecution`: {ok: true}; 1002 INVALID_PARAMS "executionId required"; 1003
// NOT_FOUND "unknown executionId" when no call waits under that id.
HandlerResult plugins_resolve_execution(const state::SharedStateHandle& state, Outgoing& out,
                                        nlohmann::json& params);
}  // namespace methods

}  // namespace rpc
