// The MCP server registry: definitions as JSON files in the `servers` capability folder of the
// global level or of one project (records.h gives the file), with their enable state kept apart
// (kind "mcp").
//
// A target is a level with an optional project path. At the project level the path names the
// project whose folder is meant; at the global level the folder is always the global one and a
// path only selects that project's enable overrides: a global record read for a project shows
// the project's override when there is one, and switching it with a path sets that override.
//
// The registry keeps no copy of the definitions: each operation lists and reads the folder
// again, so files edited by hand are seen at once. A scan skips, silently, files it cannot read
// or parse, files whose `id` fails valid_id and files repeating an earlier identifier (in path
// order); after a listing that worked it prunes the enable entries of identifiers no longer
// there (a folder that exists but cannot be listed prunes nothing). Identifiers are compared
// exactly; labels ignoring ASCII case for uniqueness and the active set, after full Unicode
// lower-casing for sorting and for transfer's free names.
//
// Errors are texts: "CAPABILITY_INVALID: …" for level and project faults, "MCP_INVALID: …" for
// refused definitions, anything else (a file-system failure, "read <path>", "parse <path>",
// "write <path>", "remove <path>: …") without a code word.
//
// Thread safety: none of its own. The registry lives in the application state and every
// operation runs under the state lock; other programs may change the folders at any time and
// each operation sees what its own listing found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.h"
#include "capabilities/enable_state.h"
#include "capabilities/levels.h"
#include "capabilities/mcp/records.h"
#include "error.h"

namespace mcp_servers {

using agent_capabilities::CapabilityLevel;
using OptionalPath = std::optional<std::string>;

// Where a transfer takes a definition from or to.
struct McpTarget {
  CapabilityLevel level = CapabilityLevel::kGlobal;
  OptionalPath project_path;
};

class McpServerRegistry {
 public:
  explicit McpServerRegistry(agent_capabilities::CapabilityState state);

  agent_capabilities::CapabilityState& state() { return state_; }
  const agent_capabilities::CapabilityState& state() const { return state_; }

  // The records of one level sorted by lower-cased label, then identifier bytes. The project
  // path names the project folder (project level) and keys the enable state. Fails with
  //   CAPABILITY_INVALID: projectPath is required    (project level without a usable path)
  // or the save of the prune.
  Result<std::vector<McpServerRecord>> scan_level(CapabilityLevel level,
                                                  const OptionalPath& project_path);

  Result<std::vector<McpServerRecord>> list(CapabilityLevel level,
                                            const OptionalPath& project_path);

  // With a level: that level. Without one but with a project path: the project level, then the
  // global one read for that project. Neither: the global level.
  Result<std::optional<McpServerRecord>> find(std::string_view id,
                                               std::optional<CapabilityLevel> level,
                                               const OptionalPath& project_path);

  // The enabled definitions in force for a project: the global ones (with that project's
  // overrides), where each project definition hides a global one of the same identifier or of
  // a label equal ignoring ASCII case (a disabled one hides it too); sorted stably by
  // lower-cased label, global first on ties. A blank project path fails like a project scan.
  Result<std::vector<McpServerRecord>> active_for(const OptionalPath& project_path);

  // Creates or replaces the definition `id` (trimmed) at the input's level, resolving every field
  // from the input and the stored definition, and checks the definition rules (rules.h) and the
  // limit of 128 definitions a level (for creations) before writing `<id>.json`. A new file is
  // created 0600 (it may hold tokens); a replaced one keeps its permission bits. `enabled` sets
  // the enable state (a global definition with a project path: that project's override).
  // Never renames or deletes a file: a definition read from a file named apart from its
  // identifier stays there too, and the first file in path order wins the later scans.
  Result<McpServerRecord> upsert(const McpServerInput& input);

  // Deletes the found definition's file (a file already gone counts as deleted; a failed delete
  // is returned) and rescans its level, which drops its enable entries. False for an unknown
  // identifier.
  Result<bool> remove(std::string_view id, std::optional<CapabilityLevel> level,
                      const OptionalPath& project_path);

  // Sets the enable state of the definition found by `find`, keyed by the given project path
  // when there is one, else by the record's. The record as it reads afterwards; none for an
  // unknown identifier.
  Result<std::optional<McpServerRecord>> set_enabled(std::string_view id, bool enabled,
                                                     std::optional<CapabilityLevel> level,
                                                     const OptionalPath& project_path);

  // Stores nothing: a definition's scope follows from its level. The global definition of that
  // identifier unchanged, or none.
  Result<std::optional<McpServerRecord>> set_scope(std::string_view id,
                                                   const activation::ActivationScope& scope);

  // Moves a definition to another level or project under the first free identifier and label
  // there ("docs-2", "Docs (2)", …), carrying its enable state. Within one level nothing moves
  // when both sides name the same project, and never within the global level (one folder
  // whatever project a side names): the record is returned as found. Refuses a full destination
  // (128) and, for a renamed definition, an existing destination file.
  Result<McpServerRecord> transfer(std::string_view id, const McpTarget& from,
                                   const McpTarget& to);

 private:
  agent_capabilities::CapabilityState state_;
};

}  // namespace mcp_servers
