#include "plugins/manifest/validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "plugins/install/safe_join.h"
#include "plugins/manifest/validation_kinds.h"

namespace plugins::validation {

namespace detail {

std::unexpected<Error> invalid(std::string description) {
  return fail("PLUGIN_INVALID", description);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

Result<bool> package_path_exists(const Context& ctx, std::string_view path) {
  auto joined = install::safe_join(ctx.root, path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  struct stat st {};
  return ::stat(joined->c_str(), &st) == 0;
}

Result<std::string> entry_id(const json::Value& entry, std::string_view what, std::string_view kind,
                             std::vector<std::string>& accepted) {
  if (!entry.is_object()) return invalid(std::string(what) + " entry must be an object");
  const std::string* id = text_member(entry, "id");
  if (!id || !is_contrib_id(*id)) return invalid(std::string(kind) + " id is missing or invalid");
  if (std::ranges::find(accepted, *id) != accepted.end()) {
    return invalid("duplicate " + std::string(kind) + " id " + *id);
  }
  accepted.push_back(*id);
  return *id;
}

}  // namespace detail

namespace {

using detail::is_ascii_digit;
using detail::is_ascii_letter;

constexpr size_t kIdMaxBytes = 64;

bool is_id(std::string_view id, bool allow_dot) {
  if (id.empty() || id.size() > kIdMaxBytes || !is_ascii_letter(id.front())) return false;
  return std::ranges::all_of(id.substr(1), [allow_dot](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' ||
           (allow_dot && c == '.');
  });
}

// The decimal text read as an unsigned 8-bit number: an optional '+', then one or more digits
// (leading zeros allowed), at most 255.
std::optional<unsigned> parse_u8(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool is_function_key(std::string_view piece) {
  if (!piece.starts_with('F')) return false;
  const auto n = parse_u8(piece.substr(1));
  return n && *n >= 1 && *n <= 12;
}

bool is_key(std::string_view piece) {
  static constexpr std::array<std::string_view, 25> kNamedKeys = {
      "Tab",     "End",       "Home",      "Enter",     "Space",     "Comma",       "Equal",
      "Minus",   "Slash",     "Quote",     "Delete",    "Insert",    "PageUp",      "PageDown",
      "Period",  "Backspace", "Backslash", "Semicolon", "Backquote", "BracketLeft", "BracketRight",
      "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"};
  if (piece.size() == 1 && (is_ascii_letter(piece[0]) || is_ascii_digit(piece[0]))) return true;
  return std::ranges::find(kNamedKeys, piece) != kNamedKeys.end() || is_function_key(piece);
}

bool is_modifier(std::string_view piece) {
  return piece == "Ctrl" || piece == "Alt" || piece == "Shift" || piece == "Mod";
}

// The `id` texts of the `commands` array, as written; other elements are skipped.
std::vector<std::string> declared_command_ids(const json::Value& contributes) {
  std::vector<std::string> ids;
  const json::Value* commands = detail::member(contributes, "commands");
  if (!commands || !commands->is_array()) return ids;
  for (const json::Value& command : *commands) {
    if (const std::string* id = detail::text_member(command, "id")) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

bool is_contrib_id(std::string_view id) { return is_id(id, /*allow_dot=*/false); }

bool is_key_id(std::string_view id) { return is_id(id, /*allow_dot=*/true); }

Status require_permission(const std::vector<std::string>& permissions, std::string_view word,
                          std::string_view what) {
  if (std::ranges::find(permissions, word) != permissions.end()) return {};
  std::string text(what);
  text.append(" require the ").append(word).append(" permission");
  return detail::invalid(std::move(text));
}

Result<const json::Value*> array_of(const json::Value& value, std::string_view what) {
  if (!value.is_array()) return detail::invalid(std::string(what) + " must be an array");
  return &value;
}

bool is_shortcut_shape(const json::Value& value) {
  const std::string* text = value.get_ptr<const std::string*>();
  if (!text) return false;
  std::vector<std::string_view> pieces;
  const std::string_view s = *text;
  for (size_t at = 0; at <= s.size();) {
    size_t end = s.find('+', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) pieces.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  if (pieces.empty()) return false;
  if (pieces.size() == 1) return is_function_key(pieces.front());
  const bool modifiers_ok = std::all_of(pieces.begin(), pieces.end() - 1,
                                        [](std::string_view p) { return is_modifier(p); });
  return modifiers_ok && is_key(pieces.back());
}

Status validate_contributions(const std::filesystem::path& package_root,
                              const manifest::PluginManifest& manifest) {
  if (!manifest.contributes) return {};
  const json::Value& contributes = *manifest.contributes;
  if (!contributes.is_object()) return detail::invalid("contributes must be an object");

  detail::Context ctx{.root = package_root,
                      .permissions = manifest.permissions,
                      .declared_commands = declared_command_ids(contributes)};
  using Check = Status (*)(const detail::Context&, const json::Value&);
  // The order is part of the contract: a manifest with several faults reports the first kind's.
  static constexpr std::array<std::pair<std::string_view, Check>, 11> kKinds = {{
      {"settings", &detail::check_settings},
      {"globalShortcuts", &detail::check_global_shortcuts},
      {"skills", &detail::check_skills},
      {"agentExtensions", &detail::check_agent_extensions},
      {"providers", &detail::check_providers},
      {"themes", &detail::check_themes},
      {"windowAppearance", &detail::check_window_appearance},
      {"views", &detail::check_views},
      {"mcpServers", &detail::check_mcp_servers},
      {"services", &detail::check_services},
      {"bus", &detail::check_bus},
  }};
  for (const auto& [key, check] : kKinds) {
    const json::Value* value = detail::member(contributes, key);
    if (!value) continue;
    if (auto s = check(ctx, *value); !s) return s;
  }
  return {};
}

}  // namespace plugins::validation
