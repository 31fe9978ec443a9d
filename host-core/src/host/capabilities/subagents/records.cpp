#include "capabilities/subagents/records.h"

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace user_subagents {

namespace {

// The members in ascending key order, each placed at the object's end: the order the generic
// value keeps them in anyway, reached without searching the object for every member. The texts
// and lists of a record given as a temporary are moved, not copied.
template <class Record>
nlohmann::json portable_json(Record&& r) {
  nlohmann::json out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  auto put = [&members](std::string_view key, nlohmann::json value) {
    members.emplace_hint(members.end(), key, std::move(value));
  };
  put("description", std::forward<Record>(r).description);
  put("enabled", r.enabled);
  if (!r.fallback_models.empty()) put("fallbackModels", std::forward<Record>(r).fallback_models);
  put("id", r.id);
  if (r.level) put("level", *std::forward<Record>(r).level);
  if (r.max_tokens) put("maxTokens", *r.max_tokens);
  if (r.model) put("model", *std::forward<Record>(r).model);
  put("name", r.name);
  put("scope", activation::scope_to_json(r.scope));
  if (r.thinking_level) put("thinkingLevel", *std::forward<Record>(r).thinking_level);
  put("tools", std::forward<Record>(r).tools);
  return out;
}

}  // namespace

nlohmann::json record_to_portable_json(const UserSubagentRecord& r) { return portable_json(r); }

nlohmann::json record_to_portable_json(UserSubagentRecord&& r) {
  return portable_json(std::move(r));
}

nlohmann::json record_to_json(const UserSubagentRecord& r) {
  nlohmann::json out = record_to_portable_json(r);
  out["path"] = r.path;
  out["sizeBytes"] = r.size_bytes;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

const json::RecordFields<UserSubagentInput>& json_record_fields(const UserSubagentInput*) {
  using I = UserSubagentInput;
  static const json::RecordFields<I> record_fields(
      "UserSubagentInput", {
                               json::optional("id", &I::id),
                               json::optional("name", &I::name),
                               json::optional("description", &I::description),
                               json::optional("body", &I::body),
                               json::optional("tools", &I::tools),
                               json::optional("model", &I::model),
                               json::optional("fallbackModels", &I::fallback_models),
                               json::optional("thinkingLevel", &I::thinking_level),
                               json::optional("maxTokens", &I::max_tokens),
                               json::optional("enabled", &I::enabled),
                               json::optional("scope", &I::scope),
                           });
  return record_fields;
}

Result<UserSubagentInput> read_subagent_input(const nlohmann::json& value) {
  return json::read_record<UserSubagentInput>(value);
}

}  // namespace user_subagents
