#include "rpc/methods_workspace.h"

#include "db/projects.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

constexpr std::string_view kAppNs = "app";
constexpr std::string_view kCurrentProjectKey = "currentProjectId";

void forget_hashline_state(state::AppState& st) {
  if (st.hashline) st.hashline->drop_all();
}

}  // namespace

HandlerResult workspace_get(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  auto open = st->workspace.get();
  return json{{"workspace", open ? workspace::to_json(*open) : json(nullptr)}};
}

HandlerResult workspace_set(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  forget_hashline_state(*st);
  workspace::ProjectWorkspace opened = st->workspace.set(*path);
  auto id = db::repositories::ensure_project(st->db, opened.path, /*touch=*/true);
  if (!id) return std::unexpected(internal(id.error()));
  if (auto saved = st->db.kv_set(kAppNs, kCurrentProjectKey, json(*id)); !saved)
    return std::unexpected(internal(saved.error()));
  return json{{"workspace", workspace::to_json(opened)}};
}

HandlerResult workspace_clear(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  forget_hashline_state(*st);
  st->workspace.clear();
  if (auto removed = st->db.kv_delete(kAppNs, kCurrentProjectKey); !removed)
    return std::unexpected(internal(removed.error()));
  return json{{"ok", true}};
}

}  // namespace rpc::methods
