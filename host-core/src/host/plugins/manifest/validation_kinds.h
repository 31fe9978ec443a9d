// Inside the contribution check: the per-kind checks and the helpers they share. Only the files
// of plugins/manifest/validation*.cpp include this.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace plugins::validation::detail {

// What one call of validate_contributions knows while it runs.
struct Context {
  const std::filesystem::path& root;
  const std::vector<std::string>& permissions;
  std::vector<std::string> declared_commands;  // `id` texts of contributes.commands, as written
};

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "PLUGIN_INVALID: <description>".
std::unexpected<Error> invalid(std::string description);

// The member `key` of an object value, or null when absent (null also for a non-object).
const json::Value* member(const json::Value& object, std::string_view key);
// The member as a text, or null when absent or not a text.
const std::string* text_member(const json::Value& object, std::string_view key);

// Joins `path` to the package root with safe_join (whose error is returned unchanged) and tells
// whether the file system knows the result, links followed; any failure to ask counts as no.
Result<bool> package_path_exists(const Context& ctx, std::string_view path);

// The id of an entry that must be an object with a contribution id unique in its kind, after
// adding it to `accepted`. Errors: "<what> entry must be an object", "<kind> id is missing or
// invalid", "duplicate <kind> id <id>" (`what` is the list's dotted path, `kind` the entry's
// name in messages: "theme", "view", "mcp server", "service").
Result<std::string> entry_id(const json::Value& entry, std::string_view what, std::string_view kind,
                             std::vector<std::string>& accepted);

Status check_settings(const Context& ctx, const json::Value& value);
Status check_global_shortcuts(const Context& ctx, const json::Value& value);
Status check_skills(const Context& ctx, const json::Value& value);
Status check_agent_extensions(const Context& ctx, const json::Value& value);
Status check_providers(const Context& ctx, const json::Value& value);
Status check_themes(const Context& ctx, const json::Value& value);
Status check_window_appearance(const Context& ctx, const json::Value& value);
Status check_views(const Context& ctx, const json::Value& value);
Status check_mcp_servers(const Context& ctx, const json::Value& value);
Status check_services(const Context& ctx, const json::Value& value);
Status check_bus(const Context& ctx, const json::Value& value);

}  // namespace plugins::validation::detail
