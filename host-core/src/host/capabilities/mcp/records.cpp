#include "capabilities/mcp/records.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace mcp_servers {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

void write_map(json::Writer& w, std::string_view key, const StringMap& map) {
  w.key(key).begin_object();
  for (const auto& [name, value] : map) w.field(name, value);
  w.end_object();
}

// `timeoutSeconds` of an input: the key's presence is kept apart from a null value.
Status read_time_limit(json::Input& in, McpServerInput& input) {
  auto null = in.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    input.timeout_seconds.emplace(std::nullopt);
    return {};
  }
  uint64_t seconds = 0;
  if (auto s = in.read_unsigned(seconds, std::numeric_limits<uint64_t>::max(), "u64"); !s)
    return s;
  input.timeout_seconds.emplace(seconds);
  return {};
}

nlohmann::json map_json(const StringMap& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !ascii_letter(id[0])) return false;
  for (char c : id.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  return true;
}

const json::RecordFields<McpConfig>& json_record_fields(const McpConfig*) {
  static const json::RecordFields<McpConfig> record_fields(
      "McpConfig", {
                       json::required("id", &McpConfig::id),
                       json::required("label", &McpConfig::label),
                       json::optional("description", &McpConfig::description),
                       json::required("transport", &McpConfig::transport),
                       json::optional("command", &McpConfig::command),
                       json::defaulted("args", &McpConfig::args),
                       json::defaulted("env", &McpConfig::env),
                       json::optional("url", &McpConfig::url),
                       json::defaulted("headers", &McpConfig::headers),
                       json::optional("timeoutSeconds", &McpConfig::timeout_seconds),
                   });
  return record_fields;
}

Result<McpConfig> read_config(std::string_view text) { return json::read_record<McpConfig>(text); }

std::string write_config(const McpConfig& c) {
  std::string out;
  json::Writer w(out, json::Writer::Style::kPretty);
  w.begin_object();
  w.field("id", c.id).field("label", c.label);
  write_optional(w, "description", c.description);
  w.field("transport", c.transport);
  write_optional(w, "command", c.command);
  w.key("args").begin_array();
  for (const auto& a : c.args) w.string(a);
  w.end_array();
  write_map(w, "env", c.env);
  write_optional(w, "url", c.url);
  write_map(w, "headers", c.headers);
  if (c.timeout_seconds) w.field("timeoutSeconds", *c.timeout_seconds);
  w.end_object();
  return out;
}

const json::RecordFields<McpServerInput>& json_record_fields(const McpServerInput*) {
  using I = McpServerInput;
  static const json::RecordFields<I> record_fields(
      "McpServerInput", {
                            json::required("id", &I::id),
                            json::optional("label", &I::label),
                            json::optional("level", &I::level),
                            json::optional("projectPath", &I::project_path),
                            json::optional("description", &I::description),
                            json::optional("transport", &I::transport),
                            json::optional("command", &I::command),
                            json::optional("args", &I::args),
                            json::optional("env", &I::env),
                            json::optional("url", &I::url),
                            json::optional("headers", &I::headers),
                            json::custom<I>("timeoutSeconds", json::Presence::kDefaulted,
                                            read_time_limit),
                            json::optional("enabled", &I::enabled),
                            json::optional("scope", &I::scope),
                        });
  return record_fields;
}

Result<McpServerInput> read_server_input(const nlohmann::json& value) {
  return json::read_record<McpServerInput>(value);
}

activation::ActivationScope record_scope(const McpServerRecord& r) {
  activation::ActivationScope scope;
  if (r.level == "project") {
    scope.mode = activation::ActivationMode::kProjects;
    scope.projects.push_back(r.project_path.value_or(""));
  }
  return scope;
}

nlohmann::json record_to_json(const McpServerRecord& r) {
  const McpConfig& c = r.config;
  nlohmann::json out = nlohmann::json::object();
  out["id"] = c.id;
  out["label"] = c.label;
  out["level"] = r.level;
  if (r.project_path) out["projectPath"] = *r.project_path;
  out["path"] = r.path;
  if (c.description) out["description"] = *c.description;
  out["transport"] = c.transport;
  if (c.command) out["command"] = *c.command;
  if (!c.args.empty()) out["args"] = c.args;
  if (!c.env.empty()) out["env"] = map_json(c.env);
  if (c.url) out["url"] = *c.url;
  if (!c.headers.empty()) out["headers"] = map_json(c.headers);
  if (c.timeout_seconds) out["timeoutSeconds"] = *c.timeout_seconds;
  out["enabled"] = r.enabled;
  out["scope"] = activation::scope_to_json(record_scope(r));
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.created_at;
  return out;
}

}  // namespace mcp_servers
