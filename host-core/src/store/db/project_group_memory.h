// Project group memory and instructions, and the group context a folder sees.
//
// A stored group keeps its memory under "projectGroupMemory" (the project memory shape, always
// an entry list) and its instructions under "projectGroupInstructions" ({content, updatedAt}),
// both keyed by the group id. A legacy group has no entries of its own: its memory is its
// folder's project memory, and it has no instructions.
//
// Failures: "project group not found" for an unknown id, the project memory texts of
// db/project_memory.h, "project instructions exceed 32768 bytes", "legacy project groups use
// folder instructions"; database and key-value errors pass through unchanged.
//
// Thread safety: as db/project_groups.h (the caller holds the application state's lock).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "db/project_groups.h"
#include "db/project_memory.h"
#include "error.h"

namespace db::project_groups {

// The group's memory; an empty record when nothing is stored.
Result<model::ProjectMemoryRecord> get_project_group_memory(model::Database& db,
                                                            std::string_view id);
// Replaces the group's memory with a normalised entry list and returns it.
Result<model::ProjectMemoryRecord> set_project_group_memory(model::Database& db,
                                                            std::string_view id,
                                                            const nlohmann::json& entries);
// The group's instructions; "" when none are stored or the group is a legacy one.
Result<std::string> get_project_group_instructions(model::Database& db, std::string_view id);
// Replaces a stored group's instructions and returns them.
Result<std::string> set_project_group_instructions(model::Database& db, std::string_view id,
                                                   std::string_view content);
// For a folder that is a root of a stored group: the group's id, roots, instructions and
// memory. None for any other folder (legacy groups included).
Result<std::optional<ProjectGroupContextRecord>> project_group_context_for_path(
    model::Database& db, std::string_view path);

}  // namespace db::project_groups
