#include "rpc/tool_workspace.h"

#include <nlohmann/json.hpp>

#include "db/project_groups.h"
#include "platform/dir.h"
#include "rpc/error_mappers.h"
#include "rpc/handler.h"
#include "common/scratch.h"
#include "sessions/rows.h"
#include "text/utf8.h"
#include "tools/workspace.h"

namespace rpc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

JsonRpcError session_not_found() { return rpc_err(1007, "session not found", "SESSION_NOT_FOUND"); }

// The `path` argument when it is a JSON string.
const std::string* path_arg(const json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_file_tool(std::string_view name) {
  return name == "Read" || name == "Glob" || name == "Grep" || name == "Edit" || name == "Write";
}

}  // namespace

Resolved<std::optional<std::string>> resolve_persisted_project_workspace(
    state::AppState& st, std::string_view session_id) {
  auto summary = sessions::session_summary(st.db, session_id);
  if (!summary) return std::unexpected(internal(summary.error()));
  if (!*summary) return std::unexpected(session_not_found());
  return (*summary)->project_path;
}

Resolved<std::string> resolve_tool_workspace(state::AppState& st, std::string_view session_id) {
  auto project = resolve_persisted_project_workspace(st, session_id);
  if (!project) return std::unexpected(std::move(project.error()));
  if (*project) return std::move(**project);
  std::optional<fs::path> dir = scratch::session_dir(st.data_root, session_id);
  if (!dir) return std::unexpected(rpc_err(1000, "temporary session has an invalid id", "INTERNAL"));
  if (auto made = platform::make_private_dirs(*dir); !made)
    return std::unexpected(internal(made.error()));
  return text::to_utf8_lossy(dir->native());
}

Resolved<std::string> resolve_tool_workspace_for_call(state::AppState& st,
                                                      std::string_view session_id,
                                                      const json& args) {
  auto workspace = resolve_tool_workspace(st, session_id);
  if (!workspace) return workspace;
  const std::string* path = path_arg(args);
  if (path == nullptr || !path->starts_with('/')) return workspace;

  auto group = db::project_groups::project_group_for_path(st.db, *workspace);
  if (!group) return std::unexpected(internal(group.error()));
  // A target that cannot be resolved is compared as written.
  fs::path target = *path;
  if (auto resolved = workspace::resolve_external_path(*workspace, *path)) target = *resolved;
  if (!*group) return workspace;
  for (const auto& root : (*group)->roots) {
    if (workspace::lexically_inside(root.path, target)) return root.path;
  }
  return workspace;
}

bool requires_external_path_permission(const std::optional<std::string>& workspace,
                                       const std::optional<fs::path>& scratch_dir,
                                       std::string_view tool_name, const json& args) {
  if (!is_file_tool(tool_name)) return false;
  const std::string* path = path_arg(args);
  if (path == nullptr) return false;
  if (scratch_dir && workspace::lexically_inside(*scratch_dir, *path)) return false;
  if (!workspace) return false;
  auto resolved = workspace::resolve_tool_path(*workspace, scratch_dir, *path);
  return !resolved && resolved.error().code == "PATH_OUTSIDE_WORKSPACE";
}

Resolved<std::string> resolve_plan_workspace(state::AppState& st, std::string_view session_id) {
  auto project = resolve_plan_workspace_if_available(st, session_id);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!*project) return std::unexpected(plan_rpc_err(err("PLAN_WORKSPACE_REQUIRED", "")));
  return std::move(**project);
}

Resolved<std::optional<std::string>> resolve_plan_workspace_if_available(
    state::AppState& st, std::string_view session_id) {
  auto summary = sessions::session_summary(st.db, session_id);
  if (!summary) return std::unexpected(internal(summary.error()));
  if (!*summary) return std::unexpected(plan_rpc_err(err("PLAN_SESSION_NOT_FOUND", "")));
  return resolve_persisted_project_workspace(st, session_id);
}

}  // namespace rpc
