// Project identity: how a local folder becomes a logical project or project-group id, so that
// synchronised configuration never names a folder.
//
// Logical ids:
//   "project:<uuid>"             a registered project (a `projects` row), from the identity table
//   stable_id("project-path", f) a folder that is no registered project; the primary folder of a
//                                legacy group
//   stable_id("project-root", g ":" position)
//                                a root of group g that has no mapping of its own
//   "project-group:<uuid>"       a stored project group, from the identity table
// Any of them may instead be a logical id the user mapped (ProjectIdentityOverrides).
//
// Identity table: key-value namespace "configSyncIdentities", key "projects" (member: the
// project row's id in decimal) and key "groups" (member: the stored group's id), each one JSON
// object of texts. An entry is added the first time an identity is needed, the whole object
// written again, and never changed or removed: a device keeps its logical ids for good. A
// stored value that is not an object of texts fails with the strict reader's type error.
//
// Errors of the project list, the group lookup, the key-value reads and writes pass through
// unchanged.
//
// Thread safety: none of its own. Everything runs under the application state lock that the
// capture or apply holds, which is also what keeps the identity table's read-modify-write whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/project_groups.h"
#include "db/projects.h"
#include "error.h"
#include "json/reader.h"
#include "app/state.h"

namespace config_sync::domains {

inline constexpr std::string_view kIdentityNamespace = "configSyncIdentities";
inline constexpr std::string_view kIdentityProjectsKey = "projects";
inline constexpr std::string_view kIdentityGroupsKey = "groups";

// The user's mappings turned around: folder -> logical id.
struct ProjectIdentityOverrides {
  std::map<std::string, std::string> projects;  // folder -> logical project id
  std::map<std::string, std::string> groups;    // root folder -> logical group id

  // Mappings are visited in ascending order of logical id, so when two ids name one folder the
  // one that sorts last wins.
  static ProjectIdentityOverrides from_mappings(
      const std::map<std::string, std::string>& project_mappings,
      const std::map<std::string, std::vector<std::string>>& group_mappings);
};

// What a folder means in portable terms.
struct ProjectScope {
  std::string logical_id;
  std::optional<std::string> group_logical_id;  // the stored group holding the folder as a root
  bool group_root = false;     // the folder is, by exact text, one of that group's roots
  uint64_t root_position = 0;  // its index in the group's roots; meaningful when group_root

  friend bool operator==(const ProjectScope&, const ProjectScope&) = default;
};

// The identity rules over one application state, for the length of one capture or apply.
//
// The project list, the group list and the identity table are read at first need and kept for
// the resolver's life: the caller holds the state lock throughout, and the identity table (the
// only thing resolving writes) is kept in step with what is stored. Use a fresh resolver for
// each capture; one that outlives the lock would see stale lists.
class ProjectIdentities {
 public:
  ProjectIdentities(state::AppState& st, const ProjectIdentityOverrides& overrides)
      : st_(st), overrides_(overrides) {}

  // The scope of a folder. A registered project always gets its entry in the identity table,
  // also when an override gives the folder another logical id.
  Result<ProjectScope> scope(std::string_view folder);

  // A legacy group: stable_id("project-path", primary path); a stored group: its entry of the
  // identity table, added when missing.
  Result<std::string> group_logical_id(const db::model::ProjectGroupRecord& group);

  // Every project row, as db::repositories::list_projects orders them.
  Result<const std::vector<db::model::ProjectRecord>*> projects();
  // Every group, stored and legacy, as db::project_groups::list_project_groups orders them.
  Result<const std::vector<db::model::ProjectGroupRecord>*> groups();

  state::AppState& state() { return st_; }
  const ProjectIdentityOverrides& overrides() const { return overrides_; }

 private:
  using Table = std::map<std::string, std::string>;
  Result<Table*> table(std::string_view key, std::optional<Table>& cache);
  Result<std::string> identity(std::string_view key, std::optional<Table>& cache,
                               const std::string& member, std::string_view prefix);
  // The first group (stored or legacy) that has the folder, made canonical, as a root.
  Result<const db::model::ProjectGroupRecord*> group_for_path(std::string_view folder);

  state::AppState& st_;
  const ProjectIdentityOverrides& overrides_;
  std::optional<std::vector<db::model::ProjectRecord>> projects_;
  std::optional<std::vector<db::model::ProjectGroupRecord>> groups_;
  std::optional<Table> project_ids_;
  std::optional<Table> group_ids_;
};

// One-off forms (a resolver for the one call).
Result<ProjectScope> project_scope(state::AppState& st, std::string_view folder,
                                   const ProjectIdentityOverrides& overrides);
Result<std::string> project_group_logical_id(state::AppState& st,
                                             const db::model::ProjectGroupRecord& group);

// Puts a scope into an object payload: `id_member` (projectLogicalId, or
// workspaceProjectLogicalId for scheduled tasks) = logical id; projectGroupLogicalId when the
// folder is in a group; projectRootPosition (an unsigned integer) when it is one of the group's
// roots. A payload that is not an object is left alone.
void add_scope_fields(json::Value& payload, const ProjectScope& scope, std::string_view id_member);

}  // namespace config_sync::domains
