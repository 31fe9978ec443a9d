#include "rpc/scheduled_tools.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace rpc::scheduled_tools {

nlohmann::json definitions() { return nlohmann::json::array(); }

bool recognizes(std::string_view) { return false; }

tools::ToolsExecuteResult execute(state::AppState&, const tools::ToolsExecuteParams& call) {
  const auto started = std::chrono::steady_clock::now();
  return tools::tool_error_result(
      call.tool_call_id, tools::ToolError("TOOL_NOT_FOUND", "unknown tool: " + call.tool_name),
      call.args, started);
}

}  // namespace rpc::scheduled_tools
