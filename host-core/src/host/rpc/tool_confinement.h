// The shell sandbox's rules for one file-tool call (Read, Glob, Grep, Write, Edit): the session's
// sandbox level from the stored `shellSandbox` setting and the session's mode, the policy of that
// level for the call's workspace (tools/confinement/confinement.h), and the confined paths the call
// touches, which the permission step puts to the user.
//
// Settings that cannot be read, or a stored shellSandbox that fails its checks, may have held a
// tighter sandbox than the defaults: the file tools then work in the workspace and the scratch
// folder as before, and anything else is put to the user (tools::confinement::Policy::uncertain).
// At level "off" nothing is confined.
//
// Thread safety: takes the state lock for one short read; builds the policy (which resolves
// paths) without it.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "error.h"
#include "tools/confinement/confinement.h"

namespace rpc {

struct FileToolConfinement {
  std::shared_ptr<const tools::confinement::Policy> policy;  // never null
  std::vector<tools::confinement::Finding> findings;
};

// Without the state lock: the policy of the session's level and what the call touches of it.
// `stored`, `unreadable` as db::model::Database::read_app_settings gives them. Errors
// (SANDBOX_UNAVAILABLE): build_runner_sandbox's (a workspace inside a denied path).
Result<FileToolConfinement> confine_file_tool(
    const std::optional<nlohmann::json>& stored, const std::optional<std::string>& unreadable,
    const std::filesystem::path& data_root, std::string_view session_mode,
    std::string_view tool_name, const nlohmann::json& args, const std::filesystem::path& workspace,
    const std::optional<std::filesystem::path>& scratch);

// The same for a call of the session: the workspace, scratch folder, settings and data root are
// read under one short lock. None when the call is no file tool, or when its session or workspace
// cannot be resolved (the call's own steps report that).
Result<std::optional<FileToolConfinement>> confine_call(const state::SharedStateHandle& state,
                                                        std::string_view session_id,
                                                        std::string_view session_mode,
                                                        std::string_view tool_name,
                                                        const nlohmann::json& args);

}  // namespace rpc
