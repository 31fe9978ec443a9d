// Helpers shared by the MCP registry's source files (not for other modules).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "capabilities/mcp/registry.h"
#include "error.h"

namespace mcp_servers {

inline std::optional<std::string_view> view_of(const OptionalPath& p) {
  if (!p) return std::nullopt;
  return std::string_view(*p);
}

// The record's level as a CapabilityLevel.
CapabilityLevel level_of(const McpServerRecord& record);

// Writes a definition file (temporary sibling and rename, so a failed write leaves the old file
// whole): a new file 0600, an existing one keeps its bits. Creates the folder with its missing
// parents first (its own error: "create <folder>: …"); a failed write reads "write <path>".
Status write_definition(const std::filesystem::path& file, const McpConfig& config);

}  // namespace mcp_servers
