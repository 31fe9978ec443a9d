// Internal to the project group modules (db/project_groups*.cpp, db/project_group_memory.cpp):
// helpers shared by listing, editing and the memory and instructions operations.
//
// Thread safety: as db/project_groups.h (the caller holds the application state's lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "db/project_groups.h"
#include "error.h"

namespace db::project_groups::detail {

inline constexpr std::string_view kNotFound = "project group not found";

// Roots built from admitted folders: name from the path, positions 0, 1, 2, ...
std::vector<ProjectGroupRoot> roots_from_paths(const std::vector<std::string>& paths);

// The group with this id (matched byte for byte), or the failure "project group not found".
Result<ProjectGroupRecord> require_group(db::model::Database& db, std::string_view id);

// Writes a stored group's record under its own id in "projectGroups".
Status write_group(db::model::Database& db, const ProjectGroupRecord& group);

}  // namespace db::project_groups::detail
