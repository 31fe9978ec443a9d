// Writing one remote entity into the subsystem that owns its kind of configuration, always
// through the owner's own operations (database functions, provider repository, capability
// registries, scheduled-task store, instruction files), never its tables or files directly.
//
// Writers by domain:
//   projects      ensure the project row (never removed); create, update or delete a stored
//                 project group (never a legacy one)
//   memory        project memory (free text or entries) or stored group memory
//   instructions  the global AGENTS.md, a project's AGENTS.md, or a stored group's text
//   application   the 23 portable settings keys, replaced as a set after every provider they
//                 name was found
//   providers     create (with its fixed id), update or delete; one created without its key
//                 arrives disabled
//   mcp           upsert or remove; one whose secrets did not travel arrives disabled
//   skills        update or create, then its package files; or remove
//   subagents     update or create; or remove
//   automation    update, or import a task new here disabled; or delete (a task with a
//                 running run refuses, and so ends the apply)
//   plugins       only the stored plug-in intents change; nothing is installed
//
// Folders come from the stored mappings (mapped_project_paths). Two error words tell the bundle
// apply to park the entity as an approval instead of failing: "CONFIG_SYNC_MAPPING_REQUIRED"
// (no usable local folder) and "CONFIG_SYNC_DEPENDENCY" (a named provider is missing here).
// Every other error, the owners' own included, is returned unchanged.
//
// Nothing here logs a payload: payloads may hold secrets.
//
// Locking: the caller holds the application state lock (the bundle apply does for its whole
// length).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "json/reader.h"
#include "app/state.h"

namespace config_sync::engine::apply {

using Resources = std::map<std::string, std::vector<uint8_t>>;

// The outcome of an owner's call whose value the apply does not need: its error unchanged.
Status as_status(auto r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Writes `entity` (live or tombstone) through its owner. `config` may change (plug-in intents);
// saving it is the caller's work. Unknown domain:
// "CONFIG_SYNC_UNSUPPORTED: unsupported portable domain <domain>".
Status apply_entity(state::AppState& st, StoredConfig& config, const PendingBundle& bundle,
                    const domains::PortableEntity& entity);

// The local folders of the project the payload names: none when it names none (no text among
// projectGroupLogicalId, projectLogicalId, workspaceProjectLogicalId, logicalId); else the
// first candidate found in the group mappings (all its roots), then in the project mappings.
// Every folder must be an existing directory. Fails with "CONFIG_SYNC_MAPPING_REQUIRED: project
// folder is not mapped" or "... mapped project folder is unavailable".
Result<std::optional<std::vector<std::string>>> mapped_project_paths(const StoredConfig& config,
                                                                     const json::Value& payload);

// One folder: the root at `projectRootPosition` when the payload has one (beyond the mapped
// roots: "CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete"), else the first.
Result<std::optional<std::string>> mapped_project_path(const StoredConfig& config,
                                                       const json::Value& payload);

// The text of the entity's first resource: "CONFIG_SYNC_INVALID: portable entity has no
// resource", "CONFIG_SYNC_REMOTE: portable resource is missing", or "portable resource is not
// UTF-8" over the decoding error.
Result<std::string> required_resource(const Resources& resources,
                                      const std::vector<std::string>& resource_ids);

// An object whose `providerId` is a text must name a provider that exists here:
// "CONFIG_SYNC_DEPENDENCY: <name> references missing provider <id>". Anything else passes.
Status require_provider_reference(state::AppState& st, const json::Value& value,
                                  std::string_view name);

// The domain writers (host_domains.cpp, capability_domains.cpp).
Status apply_project(state::AppState& st, const StoredConfig& config,
                     const domains::PortableEntity& e);
Status apply_memory(state::AppState& st, const StoredConfig& config,
                    const domains::PortableEntity& e);
Status apply_instructions(state::AppState& st, const StoredConfig& config,
                          const domains::PortableEntity& e);
Status apply_application(state::AppState& st, const domains::PortableEntity& e);
Status apply_provider(state::AppState& st, const domains::PortableEntity& e);
Status apply_mcp(state::AppState& st, const StoredConfig& config, const domains::PortableEntity& e);
Status apply_skill(state::AppState& st, const StoredConfig& config, const Resources& resources,
                   const domains::PortableEntity& e);
Status apply_subagent(state::AppState& st, const Resources& resources,
                      const domains::PortableEntity& e);
Status apply_task(state::AppState& st, const StoredConfig& config,
                  const domains::PortableEntity& e);
Status apply_plugin(StoredConfig& config, const domains::PortableEntity& e);

}  // namespace config_sync::engine::apply
