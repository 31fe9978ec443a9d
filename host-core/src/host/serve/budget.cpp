#include "serve/budget.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace rpc {

namespace {

using Value = nlohmann::json;

// The first of two alternative keys that is present (null counts as present: it is not a
// timeout, and it stops the second key from being consulted).
const Value* member(const Value& params, const char* key, const char* alias) {
  if (!params.is_object()) return nullptr;
  if (auto it = params.find(key); it != params.end()) return &*it;
  if (auto it = params.find(alias); it != params.end()) return &*it;
  return nullptr;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

std::optional<uint64_t> request_budget_ms(std::string_view method, const Value& params) {
  if (method != "tools.execute") return kDefaultBudgetMs;
  const Value* tool = member(params, "toolName", "tool_name");
  const bool bash = tool && tool->is_string() && tool->get_ref<const std::string&>() == "Bash";
  // The reader keeps integers apart from floats ("1000.0" and "1e3" arrive as floats), so only
  // a non-negative integer is a timeout.
  std::optional<uint64_t> timeout;
  if (const Value* t = member(params, "timeoutMs", "timeout_ms"); t && t->is_number_integer()) {
    if (t->is_number_unsigned())
      timeout = t->get<uint64_t>();
    else if (t->get<int64_t>() >= 0)
      timeout = static_cast<uint64_t>(t->get<int64_t>());
  }
  if (bash) return saturating_add(timeout.value_or(kBashDefaultTimeoutMs), kToolBudgetSlackMs);
  if (timeout) return saturating_add(*timeout, kToolBudgetSlackMs);
  return std::nullopt;
}

JsonRpcError budget_exceeded_error(uint64_t budget_ms) {
  return rpc_err(-32030, "host rpc budget of " + std::to_string(budget_ms) + "ms exceeded",
                 "HOST_RPC_TIMEOUT");
}

}  // namespace rpc
