// The host side of the session checklist: the TodoWrite tool call inside `tools.execute`, the
// `todos.get` method and the `todos.changed` notification.
//
// TodoWrite's own failures (bad arguments, a delegated call, a refused replacement) are failed
// tool results the model can read; only a database failure (1000 INTERNAL) and a host that is
// shutting down (1001 HOST_SHUTTING_DOWN) end the request with a JSON-RPC error.
//
// Thread safety: runs on a request thread. execute_write takes the state lock for the
// replacement only and sends `todos.changed` after releasing it; get_from expects the caller to
// hold the lock.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error_object.h"
#include "common/outgoing.h"
#include "app/state.h"
#include "tools/tool_call.h"
#include "turn/todos.h"

namespace rpc::todos {

struct Summary {
  uint64_t completed = 0;
  uint64_t total = 0;  // items that are not cancelled
  uint64_t in_progress = 0;
  uint64_t cancelled = 0;
};

Summary summary_of(const ::todos::TodoSnapshot& snapshot);

// The successful result: "Checklist updated: c/t completed[, n cancelled][; current: <first in
// progress item on one line, at most 80 characters>][ [warning]...]", with the revision, the
// summary and the warnings beside the text.
tools::ToolsExecuteResult success(const tools::ToolsExecuteParams& call,
                                  const ::todos::TodoSnapshot& snapshot, const Summary& summary,
                                  const std::vector<std::string>& warnings,
                                  std::chrono::steady_clock::time_point started);

tools::ToolsExecuteResult refused(const tools::ToolsExecuteParams& call, std::string_view code,
                                  std::string_view message, bool denied,
                                  std::chrono::steady_clock::time_point started);

// `todos.get` with the state lock held: 1002 INVALID_ARGUMENT for a blank id or a native
// session, 1007 NOT_FOUND for no live session, 1000 INTERNAL for a database failure.
std::expected<nlohmann::json, JsonRpcError> get_from(state::AppState& state,
                                                     const std::string& session_id);

// A TodoWrite call of `tools.execute`.
std::expected<tools::ToolsExecuteResult, JsonRpcError> execute_write(
    const state::SharedStateHandle& state, Outgoing& out, const tools::ToolsExecuteParams& call,
    std::chrono::steady_clock::time_point started);

}  // namespace rpc::todos
