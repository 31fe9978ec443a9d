#include "capabilities/activation.h"

#include "capabilities/levels.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace activation {

std::string_view mode_text(ActivationMode mode) {
  return mode == ActivationMode::kProjects ? "projects" : "global";
}

namespace {

Status read_mode(json::Input& in, ActivationScope& s) {
  std::string word;
  if (auto r = in.read_string(word); !r) return r;
  if (word == "global") {
    s.mode = ActivationMode::kGlobal;
  } else if (word == "projects") {
    s.mode = ActivationMode::kProjects;
  } else {
    return fail(in.error("unknown variant `" + word + "`, expected `global` or `projects`"));
  }
  return {};
}

}  // namespace

const json::RecordFields<ActivationScope>& json_record_fields(const ActivationScope*) {
  static const json::RecordFields<ActivationScope> record_fields(
      "ActivationScope",
      {json::custom<ActivationScope>("mode", json::Presence::kRequired, read_mode),
       json::defaulted("projects", &ActivationScope::projects)});
  return record_fields;
}

ActivationScope ActivationScope::normalized() const {
  ActivationScope out;
  out.mode = mode;
  std::vector<std::string> lowered;
  for (const auto& p : projects) {
    std::string_view t = text::trim(p);
    if (t.empty()) continue;
    std::string entry = agent_capabilities::normalize_project_path(t);
    std::string low = text::to_lower(entry);
    bool seen = false;
    for (const auto& l : lowered) seen = seen || l == low;
    if (seen) continue;
    lowered.push_back(std::move(low));
    out.projects.push_back(std::move(entry));
  }
  return out;
}

Result<ActivationScope> read_scope(const nlohmann::json& value) {
  return json::read_record<ActivationScope>(value);
}

Result<ActivationScope> read_scope_text(std::string_view text) {
  return json::read_record<ActivationScope>(text);
}

nlohmann::json scope_to_json(const ActivationScope& scope) {
  return nlohmann::json{{"mode", mode_text(scope.mode)}, {"projects", scope.projects}};
}

std::string scope_to_text(const ActivationScope& scope) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("mode", mode_text(scope.mode)).key("projects").begin_array();
  for (const auto& p : scope.projects) w.string(p);
  w.end_array().end_object();
  return out;
}

}  // namespace activation
