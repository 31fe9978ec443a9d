// Helpers shared by the subagent registry's source files (not for other modules).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "capabilities/levels.h"
#include "error.h"

namespace user_subagents {

// The kind under which user subagents keep their switches, and the one level they live at.
inline constexpr std::string_view kKind = "subagents";
inline constexpr agent_capabilities::CapabilityLevel kGlobal =
    agent_capabilities::CapabilityLevel::kGlobal;

// The subagent folder: `subagents` in the global capability directory.
std::filesystem::path subagents_dir();

// A document found by a scan, read whole as UTF-8 text; "SUBAGENT_INVALID: document exceeds
// 32768 bytes" when it grew past the limit since, the file system's error when it cannot be
// read.
Result<std::string> read_document(const std::filesystem::path& path);

}  // namespace user_subagents
