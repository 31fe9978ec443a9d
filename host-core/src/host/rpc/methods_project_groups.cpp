#include "db/project_group_memory.h"
#include "db/project_groups.h"
#include "json/params.h"
#include "rpc/methods_projects.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

template <class T>
using Param = std::expected<T, JsonRpcError>;

// A string list: the key must hold an array; its string elements are kept in order and the
// others skipped.
Param<std::vector<std::string>> require_string_list(const json& params, std::string_view key) {
  if (auto list = ::json::get_string_list(params, key)) return std::move(*list);
  return std::unexpected(required(key));
}

// Free JSON: the key must be present (null counts); its value is passed on unchecked.
Param<const json*> require_value(const json& params, std::string_view key) {
  if (const json* v = ::json::member(params, key)) return v;
  return std::unexpected(required(key));
}

// Every storage refusal or failure of the group methods is the caller's to fix.
template <class T>
HandlerResult answer(std::string_view key, Result<T> r) {
  if (!r) return std::unexpected(invalid_params(r.error()));
  return json{{std::string(key), std::move(*r)}};
}

}  // namespace

HandlerResult project_groups_list(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  auto groups = db::project_groups::list_project_groups(st->db);
  if (!groups) return std::unexpected(internal(groups.error()));
  return json{{"groups", *groups}};
}

HandlerResult project_group_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto name = require_string(params, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto folders = require_string_list(params, "folders");
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto st = state->lock();
  return answer("group", db::project_groups::create_project_group(st->db, *name, *folders));
}

HandlerResult project_group_update(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = require_string(params, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto folders = require_string_list(params, "folders");
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto st = state->lock();
  return answer("group", db::project_groups::update_project_group(st->db, *id, *name, *folders));
}

HandlerResult project_group_rename(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = require_string(params, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto st = state->lock();
  return answer("group", db::project_groups::rename_project_group(st->db, *id, *name));
}

HandlerResult project_group_context(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto st = state->lock();
  auto context = db::project_groups::project_group_context_for_path(st->db, *path);
  if (!context) return std::unexpected(invalid_params(context.error()));
  return json{{"context", *context ? json(**context) : json(nullptr)}};
}

HandlerResult project_group_memory_get(const state::SharedStateHandle& state, Outgoing&,
                                       json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  return answer("memory", db::project_groups::get_project_group_memory(st->db, *id));
}

HandlerResult project_group_memory_set(const state::SharedStateHandle& state, Outgoing&,
                                       json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto entries = require_value(params, "entries");
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto st = state->lock();
  return answer("memory", db::project_groups::set_project_group_memory(st->db, *id, **entries));
}

HandlerResult project_group_instructions_get(const state::SharedStateHandle& state, Outgoing&,
                                             json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto st = state->lock();
  return answer("content", db::project_groups::get_project_group_instructions(st->db, *id));
}

HandlerResult project_group_instructions_set(const state::SharedStateHandle& state, Outgoing&,
                                             json& params) {
  auto id = require_string(params, "groupId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto content = require_string(params, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  auto st = state->lock();
  return answer("content",
                db::project_groups::set_project_group_instructions(st->db, *id, *content));
}

}  // namespace rpc::methods
