// Wall-clock budgets of requests.
//
// Every request runs under a budget except tool calls that ask for none; when the budget passes
// before the handler's result, the handler is cancelled at its next wait and the request is
// answered with -32030 HOST_RPC_TIMEOUT.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error_object.h"

namespace rpc {

inline constexpr uint64_t kDefaultBudgetMs = 135'000;
inline constexpr uint64_t kToolBudgetSlackMs = 210'000;
inline constexpr uint64_t kBashDefaultTimeoutMs = 60'000;

// 135,000 ms for every method but `tools.execute`. For `tools.execute`: the tool's timeout
// (`timeoutMs`, else `timeout_ms`; only a non-negative integer written without fraction or
// exponent counts) plus 210,000 ms; for Bash (`toolName`, else `tool_name`, exactly "Bash") a
// missing timeout counts as 60,000 ms; any other tool without a timeout has no budget. The sums
// saturate at the largest 64-bit value.
std::optional<uint64_t> request_budget_ms(std::string_view method, const nlohmann::json& params);

// -32030 "host rpc budget of <B>ms exceeded", HOST_RPC_TIMEOUT.
JsonRpcError budget_exceeded_error(uint64_t budget_ms);

}  // namespace rpc
