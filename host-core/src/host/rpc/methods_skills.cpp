#include "rpc/methods_skills.h"

#include "capabilities/skills/registry.h"
#include "json/params.h"
#include "rpc/capability_family.h"
#include "rpc/capability_params.h"
#include "rpc/error_mappers.h"

namespace rpc::methods {

using nlohmann::json;
using user_skills::UserSkillRecord;

namespace {

json record_list(const std::vector<UserSkillRecord>& records) {
  json arr = json::array();
  for (const auto& r : records) arr.push_back(user_skills::record_to_json(r));
  return json{{"skills", std::move(arr)}};
}

struct Skills {
  using Record = UserSkillRecord;
  static constexpr std::string_view kOne = "skill";
  static auto& registry(state::AppState& st) { return st.skills; }
  static JsonRpcError error(Error e) { return skill_err(std::move(e)); }
  static json to_json(const Record& r) { return user_skills::record_to_json(r); }
};

}  // namespace

HandlerResult skills_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto query = parse_capability_query(params);
  if (!query) return std::unexpected(std::move(query.error()));
  auto st = state->lock();
  auto records = st->skills.list(query->level, query->project_path);
  if (!records) return std::unexpected(skill_err(std::move(records.error())));
  return record_list(*records);
}

HandlerResult skills_active(const state::SharedStateHandle& state, Outgoing&, json& params) {
  std::optional<std::string> path = ::json::get_string(params, "projectPath");
  auto st = state->lock();
  auto records = st->skills.active_for(path);
  if (!records) return std::unexpected(skill_err(std::move(records.error())));
  return record_list(*records);
}

HandlerResult skills_read(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto level = parse_optional_level(params);
  if (!level) return std::unexpected(std::move(level.error()));
  std::optional<std::string> path = ::json::get_string(params, "projectPath");
  auto st = state->lock();
  auto doc = st->skills.read(*id, *level, path);
  if (!doc) return std::unexpected(skill_err(std::move(doc.error())));
  if (!*doc) return json{{"body", nullptr}, {"skill", nullptr}};
  return json{{"body", (*doc)->body}, {"skill", user_skills::record_to_json((*doc)->record)}};
}

HandlerResult skills_create(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto input = parse_skill_input(params);
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Skills>(st->skills.create(*input));
}

HandlerResult skills_import(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto path = require_string(params, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto input = parse_skill_input(params);
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Skills>(st->skills.import_skill(*path, *input));
}

HandlerResult skills_update(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto input = parse_skill_input(params);
  if (!input) return std::unexpected(std::move(input.error()));
  auto st = state->lock();
  return capability_family::one_or_error<Skills>(st->skills.update(*id, *input));
}

HandlerResult skills_remove(const state::SharedStateHandle& state, Outgoing&, json& params) {
  auto id = require_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto level = parse_optional_level(params);
  if (!level) return std::unexpected(std::move(level.error()));
  std::optional<std::string> path = ::json::get_string(params, "projectPath");
  auto st = state->lock();
  auto removed = st->skills.remove(*id, *level, path);
  if (!removed) return std::unexpected(skill_err(std::move(removed.error())));
  return json{{"ok", *removed}};
}

HandlerResult skills_set_enabled(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::set_enabled<Skills>(state, params);
}

HandlerResult skills_set_scope(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::set_scope<Skills>(state, params);
}

HandlerResult skills_transfer(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return capability_family::transfer<Skills>(state, params);
}

}  // namespace rpc::methods
