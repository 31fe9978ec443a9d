// The skills and agent extension kinds of the contribution check: package files named by path.
#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"

namespace plugins::validation::detail {

namespace {

constexpr size_t kMaxAgentExtensions = 8;

bool is_extension_script(std::string_view path) {
  return path.ends_with(".ts") || path.ends_with(".mts") || path.ends_with(".js") ||
         path.ends_with(".mjs");
}

}  // namespace

Status check_skills(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.skills");
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const json::Value& entry : **entries) {
    const std::string* path = nullptr;
    if (entry.is_string()) {
      path = entry.get_ptr<const std::string*>();
    } else if (entry.is_object()) {
      path = text_member(entry, "path");
      if (!path) return invalid("contributes.skills entry needs path");
    } else {
      return invalid("contributes.skills entry must be a string or object");
    }
    auto exists = package_path_exists(ctx, *path);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return invalid("skill file missing: " + *path);
  }
  return {};
}

Status check_agent_extensions(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.agentExtensions");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if ((*entries)->size() > kMaxAgentExtensions) {
    return invalid("contributes.agentExtensions allows at most 8 entries");
  }
  if (!(*entries)->empty()) {
    if (auto s = require_permission(ctx.permissions, "agent.extension", "agent extensions"); !s) {
      return s;
    }
  }
  for (const json::Value& entry : **entries) {
    const std::string* path = entry.get_ptr<const std::string*>();
    if (!path) return invalid("contributes.agentExtensions entries must be paths");
    if (!is_extension_script(*path)) {
      return invalid("contributes.agentExtensions entries must be .ts or .js files");
    }
    auto exists = package_path_exists(ctx, *path);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return invalid("agent extension file missing: " + *path);
  }
  return {};
}

}  // namespace plugins::validation::detail
