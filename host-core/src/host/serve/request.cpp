#include "serve/request.h"

#include <spdlog/spdlog.h>

#include "platform/owed_forces.h"
#include "runtime/cancel.h"
#include "runtime/handoff.h"
#include "serve/budget.h"
#include "transcripts/durability.h"

namespace rpc {

namespace {
using Value = nlohmann::json;
}

HandlerResult with_request_budget(std::optional<uint64_t> budget_ms,
                                  const std::function<HandlerResult()>& work,
                                  runtime::TimePoint from) {
  auto ctx = budget_ms ? runtime::RequestCtx::with_budget_ms(*budget_ms, from)
                       : runtime::RequestCtx::make();
  try {
    runtime::CtxScope scope(ctx);
    ctx->check();  // the budget may have run out while the request was queued
    return work();
  } catch (const runtime::Cancelled& c) {
    if (!budget_ms) throw;  // nothing but the budget cancels a request; let the caller report it
    spdlog::warn("rpc request exceeded its wall-clock budget; slot released budget_ms={}",
                 *budget_ms);
    return std::unexpected(budget_exceeded_error(*budget_ms));
  }
}

JsonRpcResponse response_for(Value id, HandlerResult result, const Status& commit) {
  if (result) {
    if (commit) return JsonRpcResponse{std::move(id), std::move(*result)};
    return JsonRpcResponse{std::move(id), rpc_err(1000, shown_text(commit.error()), "INTERNAL")};
  }
  if (!commit)
    spdlog::error("transcript device flush failed behind a request that failed anyway error={}",
                  shown_text(commit.error()));
  return JsonRpcResponse{std::move(id), std::move(result.error())};
}

bool commits_forced_before_answer(std::string_view method) {
  // Transcript appends (their index rows are rebuilt from the transcript, which is forced in its
  // own file), in-flight checkpoints (forced as files) and usage counters: the high-rate writes
  // whose loss to a power cut costs nothing the user made.
  static constexpr std::string_view kMayBeLost[] = {
      "session.appendMessage",
      "session.appendCompaction",
      "session.saveInflightMessage",
      "session.recordUsage",
  };
  for (std::string_view m : kMayBeLost)
    if (m == method) return false;
  return true;
}

namespace {

// Forces what the request owes to the device (platform/owed_forces.h), outside the request's
// context and with the thread's turn handed to queued work while the device works. A request
// that owes nothing (a read, or a write whose log may wait) only closes its list: handing the
// turn off would wake a parked thread for the queued work and park this one after its answer,
// two context switches and a writer wake-up per request for a wait that never comes.
Status end_forces(platform::ForceScope& forces, std::string_view method) {
  const auto which = commits_forced_before_answer(method) ? platform::OwedForces::kAll
                                                          : platform::OwedForces::kFoldersOnly;
  if (!forces.owes(which)) return forces.end(which);
  runtime::CtxScope shield(nullptr);
  runtime::HandoffScope sleeping;
  return forces.end(which);
}

// A scope guard so that the owed list is committed (and closed) on every way out.
class RequestScope {
 public:
  RequestScope() {
    transcripts::durability::begin_request_scope();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() {
    if (!committed_) (void)commit();
  }
  Status commit() {
    committed_ = true;
    // Outside the request's context: the budget covers the handler, not the commit.
    runtime::CtxScope shield(nullptr);
    return transcripts::durability::commit_request_scope();
  }

 private:
  bool committed_ = false;
};

}  // namespace

std::string run_request(const state::SharedStateHandle& state, const ServeWiring& wiring,
                        Outgoing& out, IncomingRequest req, std::optional<std::string>& failure,
                        runtime::TimePoint admitted_at) {
  std::optional<uint64_t> budget = wiring.budget_override_ms
                                       ? wiring.budget_override_ms
                                       : request_budget_ms(req.method, req.params);
  HandlerResult result;
  Status commit;
  try {
    platform::ForceScope forces;
    RequestScope scope;
    try {
      result = with_request_budget(
          budget, [&] { return wiring.handle(state, out, req.method, std::move(req.params)); },
          admitted_at);
    } catch (const runtime::Cancelled& c) {
      failure = std::string("request cancelled: ") + c.what();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    commit = scope.commit();
    Status forced = end_forces(forces, req.method);
    if (commit && !forced) commit = std::move(forced);
  } catch (const std::exception& e) {
    failure = std::string("request scope failed: ") + e.what();
  } catch (...) {
    failure = "request scope failed";
  }
  if (failure) {
    // The desktop waits for every id it sent: an abnormal end still gets an answer.
    return response_line(response_for(
        std::move(req.id),
        std::unexpected(rpc_err(1000, "request task failed: " + *failure, "INTERNAL")),
        Status{}));
  }
  return response_line(response_for(std::move(req.id), std::move(result), commit));
}

}  // namespace rpc
