// ToolError: how a built-in tool reports a failure before the dispatch turns it into a failed
// tool result (a tool's failure is never a JSON-RPC error).
//
// A failure is an upper-case code word ("WORKSPACE_REQUIRED", "EDIT_TAG_MISMATCH"), the
// human-readable message shown to the model, and an optional JSON object of details that the
// result carries beside `error` and `code`. Plain values; safe to copy between threads.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tools {

struct ToolError {
  std::string code;
  std::string message;
  // Details attached by the tool; an empty object unless set with with_extra().
  nlohmann::json extra = nlohmann::json::object();

  ToolError(std::string code_word, std::string text)
      : code(std::move(code_word)), message(std::move(text)) {}

  // The same error with `extra` replaced by the given value (the previous value is dropped).
  ToolError with_extra(nlohmann::json value) && {
    extra = std::move(value);
    return std::move(*this);
  }
  ToolError with_extra(nlohmann::json value) const& {
    ToolError copy = *this;
    copy.extra = std::move(value);
    return copy;
  }
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> tool_fail(std::string code, std::string message) {
  return std::unexpected<ToolError>(ToolError(std::move(code), std::move(message)));
}
inline std::unexpected<ToolError> tool_fail(ToolError e) {
  return std::unexpected<ToolError>(std::move(e));
}

}  // namespace tools
