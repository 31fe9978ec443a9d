#include "rpc/tool_confinement.h"

#include "app/settings.h"
#include "common/scratch.h"
#include "rpc/tool_workspace.h"
#include "tools/dispatch.h"
#include "tools/confinement/sandbox_policy.h"

namespace rpc {

namespace fs = std::filesystem;
using nlohmann::json;

Result<FileToolConfinement> confine_file_tool(
    const std::optional<json>& stored, const std::optional<std::string>& unreadable,
    const fs::path& data_root, std::string_view session_mode, std::string_view tool_name,
    const json& args, const fs::path& workspace, const std::optional<fs::path>& scratch) {
  const tools::SandboxPlace place{workspace, scratch, data_root};
  auto setting = stored_sandbox_setting(stored, unreadable, data_root);
  auto policy = setting ? tools::confinement::Policy::build(
                              tools::sandbox_level(*setting, session_mode, false), *setting, place)
                        : tools::confinement::Policy::uncertain(place);
  if (!policy) return fail(std::move(policy.error()));
  FileToolConfinement out;
  out.findings = tools::confinement::find_in_call(*policy, tool_name, args, workspace);
  out.policy = std::make_shared<const tools::confinement::Policy>(std::move(*policy));
  return out;
}

Result<std::optional<FileToolConfinement>> confine_call(const state::SharedStateHandle& state,
                                                        std::string_view session_id,
                                                        std::string_view session_mode,
                                                        std::string_view tool_name,
                                                        const json& args) {
  if (!tools::is_file_tool(tool_name)) return std::nullopt;
  std::optional<json> stored;
  std::optional<std::string> unreadable;
  fs::path data_root;
  std::string workspace;
  std::optional<fs::path> scratch;
  {
    auto st = state->lock();
    auto resolved = resolve_tool_workspace_for_call(*st, session_id, args);
    if (!resolved) return std::nullopt;
    workspace = std::move(*resolved);
    auto settings = st->db.read_app_settings(unreadable);
    if (!settings) return fail(std::move(settings.error()));
    stored = std::move(*settings);
    data_root = st->data_root;
    scratch = scratch::session_dir(st->data_root, session_id);
  }
  auto confined = confine_file_tool(stored, unreadable, data_root, session_mode, tool_name, args,
                                    workspace, scratch);
  if (!confined) return fail(std::move(confined.error()));
  return std::optional<FileToolConfinement>(std::move(*confined));
}

}  // namespace rpc
