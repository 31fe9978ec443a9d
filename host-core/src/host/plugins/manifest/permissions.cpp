#include "plugins/manifest/permissions.h"

#include <algorithm>
#include <array>
#include <utility>

#include "text/utf8.h"

namespace plugins::permissions {

namespace {

// The member `key` of an object value, or null when it has none.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_array(const json::Value* v) { return v && v->is_array() && !v->empty(); }

const std::string* text_member(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  const std::string* t = text_member(object, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

}  // namespace

std::vector<std::string> derive_capabilities(const manifest::PluginManifest& manifest) {
  std::vector<std::string> words;
  if (manifest.ui && manifest.ui->panel) words.emplace_back("panel");
  if (manifest.renderer) words.emplace_back("rendererUi");
  if (!manifest.contributes || !manifest.contributes->is_object()) return words;

  const json::Value& contributes = *manifest.contributes;
  static constexpr std::array<std::pair<const char*, const char*>, 9> kArrayKinds = {{
      {"commands", "commands"},
      {"views", "views"},
      {"agentExtensions", "agentExtension"},
      {"providers", "providers"},
      {"agentTools", "tools"},
      {"skills", "skills"},
      {"themes", "themes"},
      {"mcpServers", "mcp"},
      {"services", "services"},
  }};
  for (const auto& [key, word] : kArrayKinds) {
    if (non_empty_array(member(contributes, key))) words.emplace_back(word);
  }
  const json::Value* bus = member(contributes, "bus");
  if (bus && bus->is_object() &&
      (non_empty_array(member(*bus, "publish")) || non_empty_array(member(*bus, "subscribe")))) {
    words.emplace_back("bus");
  }
  return words;
}

std::vector<model::PluginSettingDefinition> derive_settings(
    const manifest::PluginManifest& manifest) {
  std::vector<model::PluginSettingDefinition> definitions;
  if (!manifest.contributes || !manifest.contributes->is_object()) return definitions;
  const json::Value* settings = member(*manifest.contributes, "settings");
  if (!settings || !settings->is_array()) return definitions;

  for (const json::Value& entry : *settings) {
    if (!entry.is_object()) continue;
    const std::string* key = text_member(entry, "key");
    const std::string* title = text_member(entry, "title");
    const std::string* type = text_member(entry, "type");
    if (!key || !title || !type) continue;

    model::PluginSettingDefinition definition{
        .key = *key,
        .title = *title,
        .description = optional_text(entry, "description"),
        .type = *type,
        .command = optional_text(entry, "command"),
    };
    if (const json::Value* d = member(entry, "default")) definition.default_value = *d;
    if (const json::Value* options = member(entry, "enum"); options && options->is_array()) {
      for (const json::Value& option : *options) {
        if (!option.is_object()) continue;
        const std::string* label = text_member(option, "label");
        const json::Value* value = member(option, "value");
        if (!label || !value) continue;
        definition.options.push_back({.label = *label, .value = *value});
      }
    }
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t at = 0; at < id.size();) {
    const text::Utf8Unit unit = text::decode_utf8_unit(id, at);
    const char c = id[at];
    const bool keep = unit.length == 1 && unit.kind == text::Utf8Unit::kValid &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.');
    out.push_back(keep ? c : '_');
    at += unit.length;
  }
  return out;
}

std::vector<std::string> permission_diff(const std::vector<std::string>& requested,
                                         const std::vector<std::string>& held) {
  std::vector<std::string> missing;
  for (const std::string& word : requested) {
    if (std::ranges::find(held, word) == held.end()) missing.push_back(word);
  }
  return missing;
}

}  // namespace plugins::permissions
