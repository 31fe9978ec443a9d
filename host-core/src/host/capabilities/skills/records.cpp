#include "capabilities/skills/records.h"

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "text/chars.h"
#include "text/whitespace.h"

namespace user_skills {

std::string clip(std::string_view text, size_t max_chars) {
  return std::string(text::clip_chars(text::trim(text), max_chars));
}

nlohmann::json record_to_json(const UserSkillRecord& r) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  if (r.level) out["level"] = *r.level;
  if (r.project_path) out["projectPath"] = *r.project_path;
  if (r.description) out["description"] = *r.description;
  out["enabled"] = r.enabled;
  out["scope"] = activation::scope_to_json(r.scope);
  out["source"] = r.source;
  out["path"] = r.path;
  out["sizeBytes"] = r.size_bytes;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

const json::RecordFields<UserSkillInput>& json_record_fields(const UserSkillInput*) {
  static const json::RecordFields<UserSkillInput> record_fields(
      "UserSkillInput", {
                            json::optional("id", &UserSkillInput::id),
                            json::optional("name", &UserSkillInput::name),
                            json::optional("level", &UserSkillInput::level),
                            json::optional("projectPath", &UserSkillInput::project_path),
                            json::optional("description", &UserSkillInput::description),
                            json::optional("body", &UserSkillInput::body),
                            json::optional("enabled", &UserSkillInput::enabled),
                            json::optional("scope", &UserSkillInput::scope),
                            json::optional("mode", &UserSkillInput::mode),
                            json::optional("shape", &UserSkillInput::shape),
                        });
  return record_fields;
}

Result<UserSkillInput> read_skill_input(const nlohmann::json& value) {
  return json::read_record<UserSkillInput>(value);
}

}  // namespace user_skills
