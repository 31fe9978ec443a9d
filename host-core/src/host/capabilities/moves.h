// Moving and copying capability files between levels, keeping the enable state in step.
//
// Nothing here rolls back: a failed copy leaves what was copied, a failed final delete leaves
// the capability in both places. Deletes never follow a symbolic link at the path deleted (the
// link goes, what it points to stays). Choosing destinations and identifiers is the caller's.
//
// Thread safety: the registries call these under the state lock; nothing guards against other
// programs changing the same folders meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "capabilities/enable_state.h"
#include "capabilities/levels.h"
#include "error.h"

namespace agent_capabilities {

// Refuses an existing destination (a link counts when its target exists) with
//   CAPABILITY_INVALID: destination already exists: <destination>
// and changes nothing. Otherwise creates the destination's folder with missing parents and
// renames; when the rename fails, copies (a folder, links followed for that test, through
// copy_directory_tree; a file with its permission bits) and deletes the source. Failures:
//   CAPABILITY_INVALID: could not copy directory <source>
//   copy <source>: <os error>     remove <source>: <os error>
// and the copy's own errors.
Status move_capability_file(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

// Copies a folder tree without following links: links, sockets, pipes and devices are skipped,
// entries that cannot be read are skipped, and with `skip_root_document` a file named SKILL.md
// (any ASCII case) directly in `source` is left out. Failures:
//   create <destination>: <os error>   read <source> (with the os error as cause)
//   copy <entry>: <os error>           (the copy stops there; what was copied stays)
Status copy_directory_tree(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool skip_root_document);

// Carries an enable entry to a capability's new identity: forgets the old one (a global one
// with all its per-project overrides), saves when that removed something, then sets the new
// identity's enable state (which saves). Per-project overrides do not travel.
Status set_moved_capability_state(CapabilityState& state, std::string_view kind,
                                  CapabilityLevel old_level, std::string_view old_id,
                                  const std::optional<std::string_view>& old_project,
                                  CapabilityLevel new_level,
                                  const std::optional<std::string_view>& new_project,
                                  std::string_view new_id, bool enabled);

}  // namespace agent_capabilities
