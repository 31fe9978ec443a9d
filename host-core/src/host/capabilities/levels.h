// Capability levels and the project-path rule of the capability subsystem.
//
// Every skill, subagent and MCP server definition lives either in the global capability
// directory or in one project's. Project paths are stored and keyed in one normal form
// (`normalize_project_path`) and compared with `same_path`; neither consults the file system.
//
// All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace agent_capabilities {

enum class CapabilityLevel { kGlobal, kProject };

// "global" or "project".
std::string_view level_text(CapabilityLevel level);

// Absent counts as "global"; exactly "global" or "project" (no trimming, no case folding) give
// their level; anything else fails with
//   CAPABILITY_INVALID: unknown level "<text>"
Result<CapabilityLevel> parse_level(const std::optional<std::string_view>& text);

// Trims Unicode white space, turns every backslash into a slash and removes trailing slashes
// while the text is longer than one character and the character before the slash is not a
// colon ("/" stays, "C:\" becomes "C:/", "  " becomes ""). Letter case, "." and ".." stay.
std::string normalize_project_path(std::string_view path);

// Both paths normalised, then compared after full Unicode lower-casing. Two blank texts are
// the same path.
bool same_path(std::string_view a, std::string_view b);

}  // namespace agent_capabilities
