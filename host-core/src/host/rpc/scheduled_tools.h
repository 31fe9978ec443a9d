// The scheduled-task agent tools as the tool catalogue and the tool call pipeline see them.
//
// This host serves no scheduled-task tools yet: the catalogue adds no definitions and no tool
// name is recognised, so `tools.list` answers the built-in tools alone and a call of one of
// these names ends in the built-in step's "unknown tool" failure.
//
// Thread safety: definitions and recognizes are pure; execute runs under the state lock.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "serve/state.h"
#include "tools/tool_call.h"

namespace rpc::scheduled_tools {

// The tool definitions, in catalogue order (an empty array).
nlohmann::json definitions();

// Whether the pipeline hands a call of this name to the scheduled-task step (never).
bool recognizes(std::string_view tool_name);

// Runs a recognised call with the state lock held; with nothing recognised, the built-in step's
// TOOL_NOT_FOUND "unknown tool: <name>".
tools::ToolsExecuteResult execute(state::AppState& st, const tools::ToolsExecuteParams& call);

}  // namespace rpc::scheduled_tools
