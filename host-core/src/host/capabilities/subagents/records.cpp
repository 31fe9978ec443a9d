#include "capabilities/subagents/records.h"

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace user_subagents {

nlohmann::json record_to_portable_json(const UserSubagentRecord& r) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  if (r.level) out["level"] = *r.level;
  out["description"] = r.description;
  out["enabled"] = r.enabled;
  out["scope"] = activation::scope_to_json(r.scope);
  out["tools"] = r.tools;
  if (r.model) out["model"] = *r.model;
  if (!r.fallback_models.empty()) out["fallbackModels"] = r.fallback_models;
  if (r.thinking_level) out["thinkingLevel"] = *r.thinking_level;
  if (r.max_tokens) out["maxTokens"] = *r.max_tokens;
  return out;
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
