#include "rpc/plugin_tools.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/oneshot.h"
#include "text/uuid.h"

namespace rpc {

using nlohmann::json;

namespace {

// Removes the call's execution waiter on every way out (its answer, its time-out, an abandoned
// request); removing one that `plugins.resolveExecution` already took changes nothing.
class ExecutionWaiter {
 public:
  ExecutionWaiter(const state::SharedStateHandle& state, std::string id)
      : state_(state), id_(std::move(id)) {}
  ExecutionWaiter(const ExecutionWaiter&) = delete;
  ExecutionWaiter& operator=(const ExecutionWaiter&) = delete;
  ~ExecutionWaiter() {
    runtime::CtxScope shield(nullptr);
    auto st = state_->lock();
    st->plugin_executions.erase(id_);
  }

 private:
  const state::SharedStateHandle& state_;
  std::string id_;
};

// The wait's end; none when the limit is too far away to add to the clock.
std::optional<runtime::TimePoint> deadline_after(uint64_t ms) {
  using namespace std::chrono;
  const runtime::TimePoint now = runtime::Clock::now();
  const auto room = duration_cast<milliseconds>(runtime::TimePoint::max() - now).count();
  if (ms >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + milliseconds(ms);
}

}  // namespace

tools::ToolsExecuteResult execute_plugin_tool(const state::SharedStateHandle& state, Outgoing& out,
                                              const tools::ToolsExecuteParams& call,
                                              const ToolCallContext& ctx) {
  const uint64_t limit_ms = call.timeout_ms.value_or(kPluginToolDefaultTimeoutMs);
  const auto started = std::chrono::steady_clock::now();
  const std::string execution_id = text::new_uuid_v4();
  auto [sender, answer] = runtime::make_oneshot<json>();
  ExecutionWaiter waiter(state, execution_id);
  {
    auto st = state->lock();
    st->plugin_executions.insert_or_assign(execution_id, std::move(sender));
  }
  json plan_safe = nullptr;
  if (call.plan_safe_actions) plan_safe = *call.plan_safe_actions;
  send_notification(out, "plugins.execute",
                    json{{"executionId", execution_id},
                         {"sessionId", call.session_id},
                         {"turnId", call.turn_id ? json(*call.turn_id) : json(nullptr)},
                         {"toolCallId", call.tool_call_id},
                         {"toolName", call.tool_name},
                         {"args", call.args},
                         {"mode", ctx.session_mode},
                         {"planSafeActions", std::move(plan_safe)}});

  std::optional<json> value;
  if (auto until = deadline_after(limit_ms)) {
    auto got = answer.recv_until(*until);
    if (got) {
      value = std::move(*got);
    } else if (got.error() == runtime::RecvError::kTimedOut) {
      // The waiter goes before the time-out is reported, so a later answer is refused; an answer
      // that took the waiter just before still counts.
      bool taken;
      {
        auto st = state->lock();
        taken = st->plugin_executions.erase(execution_id) == 0;
      }
      if (taken) value = answer.recv();
    }
  } else {
    value = answer.recv();
  }

  tools::ToolsExecuteResult result;
  result.tool_call_id = call.tool_call_id;
  if (!value) {
    result.ok = false;
    result.is_error = true;
    result.content =
        json{{"error", "plugin tool dispatch timed out or no desktop runner is attached"},
             {"code", "TOOL_TIMEOUT"}};
    result.error_code = "TOOL_TIMEOUT";
    result.duration_ms = tools::elapsed_ms(started);
    return result;
  }
  const json* ok = value->is_object() && value->contains("ok") ? &(*value)["ok"] : nullptr;
  result.ok = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  result.content = value->is_object() && value->contains("content") ? (*value)["content"] : json();
  if (!result.ok) {
    result.is_error = true;
    auto code = value->is_object() ? value->find("errorCode") : value->end();
    result.error_code = code != value->end() && code->is_string() ? code->get<std::string>()
                                                                  : std::string("TOOL_FAILED");
  }
  result.duration_ms = tools::elapsed_ms(started);
  return result;
}

namespace methods {

HandlerResult plugins_resolve_execution(const state::SharedStateHandle& state, Outgoing&,
                                        json& params) {
  auto id = require_string(params, "executionId");
  if (!id) return std::unexpected(std::move(id.error()));
  runtime::OneShotSender<json> waiter;
  {
    auto st = state->lock();
    auto it = st->plugin_executions.find(*id);
    if (it != st->plugin_executions.end()) {
      waiter = std::move(it->second);
      st->plugin_executions.erase(it);
    }
  }
  if (!waiter.valid()) return std::unexpected(rpc_err(1003, "unknown executionId", "NOT_FOUND"));
  // A call that gave up meanwhile simply never reads it.
  (void)waiter.send(params);
  return json{{"ok", true}};
}

}  // namespace methods

}  // namespace rpc
