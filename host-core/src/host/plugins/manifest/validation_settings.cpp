// The settings and global shortcut kinds of the contribution check.
#include <algorithm>
#include <array>

#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"
#include "text/whitespace.h"

namespace plugins::validation::detail {

namespace {

constexpr size_t kMaxGlobalShortcuts = 8;

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

bool is_setting_type(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kTypes = {"string",  "number", "select",
                                                             "boolean", "json",   "shortcut"};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

bool is_enum_option(const json::Value& option) {
  if (!option.is_object()) return false;
  const json::Value* value = member(option, "value");
  return text_member(option, "label") && value &&
         (value->is_boolean() || value->is_number() || value->is_string());
}

// The non-blank text of `key`, or null.
const std::string* non_blank_text(const json::Value& entry, std::string_view key) {
  const std::string* text = text_member(entry, key);
  return text && !text::is_blank(*text) ? text : nullptr;
}

Status check_shortcut_setting(const Context& ctx, const json::Value& entry,
                              const std::string& key) {
  if (const std::string* scope = text_member(entry, "scope"); scope && *scope != "plugin") {
    return invalid("setting " + key + " only supports the plugin shortcut scope");
  }
  const std::string* command = non_blank_text(entry, "command");
  if (!command) return invalid("shortcut setting " + key + " requires a command");
  // Compared as written: the desktop binds the setting to exactly this command id.
  if (!contains(ctx.declared_commands, *command)) {
    return invalid("shortcut setting " + key + " references an undeclared command");
  }
  if (const json::Value* d = member(entry, "default"); d && !is_shortcut_shape(*d)) {
    return invalid("shortcut setting " + key + " has an invalid default");
  }
  return {};
}

Status check_setting(const Context& ctx, const json::Value& entry,
                     std::vector<std::string>& accepted) {
  if (!entry.is_object()) return invalid("contributes.settings entry must be an object");
  const std::string* key = text_member(entry, "key");
  if (!key || !is_key_id(*key)) return invalid("setting key is missing or invalid");
  if (contains(accepted, *key)) return invalid("duplicate setting key " + *key);
  accepted.push_back(*key);

  if (!non_blank_text(entry, "title")) return invalid("setting " + *key + " requires a title");
  const std::string* type = text_member(entry, "type");
  if (!type) return invalid("setting " + *key + " requires a type");
  if (!is_setting_type(*type)) {
    return invalid("setting " + *key + " has unsupported type " + *type);
  }
  if (const json::Value* secret = member(entry, "secret");
      secret && secret->is_boolean() && secret->get<bool>()) {
    return invalid("setting " + *key + " cannot be secret in this release");
  }
  if (*type == "select") {
    const json::Value* options = member(entry, "enum");
    if (!options || !options->is_array() || options->empty()) {
      return invalid("select setting " + *key + " requires enum options");
    }
    if (!std::ranges::all_of(*options, is_enum_option)) {
      return invalid("select setting " + *key + " has an invalid enum option");
    }
  } else if (*type == "shortcut") {
    return check_shortcut_setting(ctx, entry, *key);
  }
  return {};
}

Status check_global_shortcut(const Context& ctx, const json::Value& entry,
                             std::vector<std::string>& accepted) {
  if (!entry.is_object()) return invalid("contributes.globalShortcuts entry must be an object");
  const std::string* id = text_member(entry, "id");
  if (!id || !is_key_id(*id)) return invalid("global shortcut id is missing or invalid");
  if (contains(accepted, *id)) return invalid("duplicate global shortcut id " + *id);
  accepted.push_back(*id);

  const std::string* command = non_blank_text(entry, "command");
  if (!command) return invalid("global shortcut " + *id + " requires a command");
  if (!contains(ctx.declared_commands, text::trim(*command))) {
    return invalid("global shortcut " + *id + " references an undeclared command");
  }
  if (const json::Value* d = member(entry, "default"); d && !is_shortcut_shape(*d)) {
    return invalid("global shortcut " + *id + " has an invalid default");
  }
  return {};
}

}  // namespace

Status check_settings(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.settings");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> accepted;
  for (const json::Value& entry : **entries) {
    if (auto s = check_setting(ctx, entry, accepted); !s) return s;
  }
  return {};
}

Status check_global_shortcuts(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.globalShortcuts");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if ((*entries)->size() > kMaxGlobalShortcuts) {
    return invalid("contributes.globalShortcuts allows at most 8 entries");
  }
  if (!(*entries)->empty()) {
    if (auto s = require_permission(ctx.permissions, "keyboard.globalShortcut", "global shortcuts");
        !s) {
      return s;
    }
  }
  std::vector<std::string> accepted;
  for (const json::Value& entry : **entries) {
    if (auto s = check_global_shortcut(ctx, entry, accepted); !s) return s;
  }
  return {};
}

}  // namespace plugins::validation::detail
