// Reading the required text parameters of the collaboration methods.
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace session_collaboration {

// The member `key` of `params`, trimmed of Unicode white space. Failures:
//   missing, not a JSON string, or blank: "INVALID_ARGUMENT: <key> required";
//   more than `max_chars` characters after trimming: "LIMIT_EXCEEDED: <key> too long".
Result<std::string> string(const nlohmann::json& params, std::string_view key, size_t max_chars);

}  // namespace session_collaboration
