// Project groups: named sets of project folders (roots) that the desktop treats as one
// multi-root project, with memory and instructions that belong to the group as a whole.
//
// Groups have no table of their own. A stored group is one JSON record in the key-value table
// (namespace "projectGroups", key its id, a random UUID v4); its memory lives under
// "projectGroupMemory" (the project memory shape) and its instructions under
// "projectGroupInstructions" ({content, updatedAt}), both keyed by the id. Every `projects` row
// whose folder is neither a root nor a detached path of a stored group is listed as a legacy
// group: a one-folder group with id "legacy:" + path, rebuilt from the row on every read, whose
// memory is the folder's project memory and which has no instructions of its own.
//
// Nothing is cached: every lookup by id or folder lists all groups again. A stored record that
// cannot be read makes every listing and lookup fail with its reading error until the record is
// replaced or deleted by id.
//
// The operations are free functions over the `Database`: listing and lookups here, group
// memory and instructions in db/project_group_memory.h. Their failures are plain texts without a
// code word; database, key-value and project errors pass through unchanged. Checks run before
// any write; the writes that follow are not wrapped in a transaction.
//
// Thread safety: none of their own. They run on the host's single connection and rely on the
// caller holding the application state's lock for the whole call.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "db/project_memory.h"
#include "error.h"

namespace db::model {

// One folder of a group.
struct ProjectGroupRoot {
  std::string path;      // canonical folder path
  std::string name;      // last path component (stored groups) or the project's name (legacy)
  int64_t position = 0;  // 0 for the primary folder, counting up in root order

  friend bool operator==(const ProjectGroupRoot&, const ProjectGroupRoot&) = default;
};

struct ProjectGroupRecord {
  std::string id;
  std::string name;
  std::string primary_path;  // always the path of roots[0]
  std::vector<ProjectGroupRoot> roots;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool pinned = false;
  int64_t last_opened_at = 0;
  bool legacy = false;
  // Folders taken out by an update while they had no sessions; kept out of the listing.
  std::vector<std::string> detached_paths;

  friend bool operator==(const ProjectGroupRecord&, const ProjectGroupRecord&) = default;
};

// What a folder inside a stored group sees of its group.
struct ProjectGroupContextRecord {
  std::string group_id;
  std::vector<ProjectGroupRoot> roots;
  std::string instructions;
  ProjectMemoryRecord memory;

  friend bool operator==(const ProjectGroupContextRecord&,
                         const ProjectGroupContextRecord&) = default;
};

// JSON forms, every key present, keys sorted by the generic value model:
//   root:    name, path, position
//   group:   createdAt, detachedPaths, id, lastOpenedAt, legacy, name, pinned, primaryPath,
//            roots, updatedAt
//   context: groupId, instructions, memory, roots
void to_json(nlohmann::json& j, const ProjectGroupRoot& r);
void to_json(nlohmann::json& j, const ProjectGroupRecord& r);
void to_json(nlohmann::json& j, const ProjectGroupContextRecord& r);

}  // namespace db::model

namespace db::project_groups {

using ProjectGroupRoot = db::model::ProjectGroupRoot;
using ProjectGroupRecord = db::model::ProjectGroupRecord;
using ProjectGroupContextRecord = db::model::ProjectGroupContextRecord;

inline constexpr std::string_view kGroupsNs = "projectGroups";
inline constexpr std::string_view kGroupMemoryNs = "projectGroupMemory";
inline constexpr std::string_view kGroupInstructionsNs = "projectGroupInstructions";
inline constexpr std::string_view kLegacyIdPrefix = "legacy:";
// Longest group name, in characters (Unicode scalar values) after trimming.
inline constexpr size_t kMaxNameChars = 80;
// Longest instructions text, in bytes.
inline constexpr size_t kMaxInstructionsBytes = 32768;

// Reads one stored record from its `value_json` text with the strict record reader (unknown keys
// ignored; `legacy` defaults to false and `detachedPaths` to an empty list; the JSON reader's
// text on a parse failure), then checks it: "project group record is missing an id or name",
// "project group record must contain a primary root", "project group primary root must be
// first" (the first root's path must equal `primaryPath` byte for byte).
Result<ProjectGroupRecord> group_from_value(std::string_view value_json);

// ---- Listing and lookups (folder paths made canonical first).

// Every stored group and every legacy group: pinned first, then most recently opened, then by
// lower-cased name in byte order.
Result<std::vector<ProjectGroupRecord>> list_project_groups(model::Database& db);
// The group with this id (matched byte for byte), or none.
Result<std::optional<ProjectGroupRecord>> group_by_id(model::Database& db, std::string_view id);
// The group (stored or legacy) that has the folder as a root, or none.
Result<std::optional<ProjectGroupRecord>> project_group_for_path(model::Database& db,
                                                                 std::string_view path);
// The same, but none for a legacy group.
Result<std::optional<ProjectGroupRecord>> stored_project_group_for_path(model::Database& db,
                                                                        std::string_view path);

// ---- Changes.

// A new stored group of the folders (each an existing directory that is no root of another
// stored group; duplicates collapse), with project rows for all of them. Failures: "project
// group name must not be blank", "project group name exceeds 80 characters", "project group
// requires at least one folder", "project group root path must not be blank", "project group
// root is not a directory: <path>", "folder already belongs to a project group: <path>".
Result<ProjectGroupRecord> create_project_group(model::Database& db, std::string_view name,
                                                const std::vector<std::string>& folders);
// Renames a group (a legacy group renames its project row). "project group name is invalid",
// "project group not found".
Result<ProjectGroupRecord> rename_project_group(model::Database& db, std::string_view id,
                                                std::string_view name);
// Replaces a group's name and folders; a legacy group becomes a stored one, its folders' memory
// merged into the group's. Folders taken out without sessions become detached paths.
Result<ProjectGroupRecord> update_project_group(model::Database& db, std::string_view id,
                                                std::string_view name,
                                                const std::vector<std::string>& folders);
// Takes one folder out of a group; none when the group was deleted because its last folder
// went.
Result<std::optional<ProjectGroupRecord>> remove_project_from_group(model::Database& db,
                                                                    std::string_view id,
                                                                    std::string_view path);
// Deletes a stored group's record, memory and instructions by id, even when the record no
// longer reads.
Status delete_project_group_record(model::Database& db, std::string_view id);

}  // namespace db::project_groups
