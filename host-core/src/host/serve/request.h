// One request's life on its request thread: budget, request scope, dispatch, commit, response.
//
// Thread safety: run_request runs on the calling thread and touches shared data only through
// the state handle (under its lock) and the outgoing queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "runtime/cancel.h"
#include "serve/lines.h"
#include "common/outgoing.h"
#include "app/state.h"
#include "rpc/wiring.h"

namespace rpc {

// Runs `work` inside a request context whose deadline is `from` + budget (none: no deadline);
// `from` is the request's admission, so time spent queued counts. When the deadline has passed
// before the work starts, or the work gives up with runtime::Cancelled because it passed, logs
// the warning "rpc request exceeded its wall-clock budget; slot released" (field budget_ms) and
// returns -32030 "host rpc budget of <B>ms exceeded" HOST_RPC_TIMEOUT. Other exceptions pass
// through.
HandlerResult with_request_budget(std::optional<uint64_t> budget_ms,
                                  const std::function<HandlerResult()>& work,
                                  runtime::TimePoint from = runtime::Clock::now());

// The response for a finished request:
//   value + commit ok    -> result;
//   value + commit error -> 1000 INTERNAL with the commit error's outermost text;
//   error + commit error -> the request's error (the commit error is logged);
//   error + commit ok    -> the request's error.
JsonRpcResponse response_for(nlohmann::json id, HandlerResult result, const Status& commit);

// Whether the request's database commits are forced to the device before its answer: true for
// every method but the high-rate writes whose truth lives elsewhere (transcript appends,
// in-flight checkpoints, usage counters), whose commits a power loss may take (the log is forced
// by the next request that needs it, or by a checkpoint).
bool commits_forced_before_answer(std::string_view method);

// Runs one request to its response line: budget (rpc::request_budget_ms, or the wiring's
// override, counted from `admitted_at`), the transcript layer's request scope (checkpoints owed
// by the handler are written durably before the response exists), the wiring's handler, commit,
// the forces the request owes (platform/owed_forces.h: the database log when it committed and
// commits_forced_before_answer says so, and every folder it owes; the thread's turn is handed to
// queued work while they run, and kept by a request that owes none), response. A failed force
// answers as a failed commit does (1000 INTERNAL with its cause). Never throws: a handler that
// ends with an unexpected exception is answered 1000 INTERNAL with the request's id, and the
// failure's text is stored in `failure` for the log.
std::string run_request(const state::SharedStateHandle& state, const ServeWiring& wiring,
                        Outgoing& out, IncomingRequest req, std::optional<std::string>& failure,
                        runtime::TimePoint admitted_at = runtime::Clock::now());

}  // namespace rpc
