// Pending approvals: which entities of a merged revision may be applied at once and which wait
// for the user's consent, packed into the pending bundle; and the keys by which the engine and
// the apply match entities.
//
// Keys:
//   entity key     (domain, entityId), compared domain first, each byte-wise.
//   logical key    (domain, base id): the entity id without one trailing ":local" (id of at
//                  least 6 bytes), else ":remote" (at least 7 bytes), else ":remote-<digits>"
//                  (the further copies of a dispute among three or more versions); the copies
//                  of a conflict share the logical key of the entity they stand for.
//   dismissal key  "<domain>:<entityId>", mapped in the stored `dismissed` to the digest the
//                  user turned down (dismissal_digest).
//
// Versions of an entity are compared by digest and `deleted` together: a tombstone keeps the
// digest of what it deletes, so a digest alone cannot tell a deletion from the item it deletes.
// For the same reason a tombstone is dismissed by the digest of the tombstone itself (the
// entity digest over its own fields, `deleted` true and no resource ids), so turning down an
// edit never hides a later deletion of that version, and the reverse.
//
// All functions are pure: no storage, no lock, no network; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/merge.h"
#include "config_sync/records.h"

namespace config_sync::engine {

using EntityKey = std::pair<std::string, std::string>;
using ManifestMap = std::map<EntityKey, domains::PortableEntity>;

// Entity key -> copy of the entity; of entities sharing a key the later wins. None: empty.
ManifestMap manifest_map(const domains::RevisionManifest* manifest);
// The same keyed by logical key.
ManifestMap logical_manifest_map(const domains::RevisionManifest* manifest);

EntityKey logical_entity_key(const domains::PortableEntity& entity);

// The id without its conflict suffix, or none when it has none (":local" gives "").
std::optional<std::string> conflict_base_id(std::string_view entity_id);

std::string dismissal_key(const domains::PortableEntity& entity);
// The digest that stands for this version of the entity in `dismissed`: its own digest for a
// live entity, the digest of the tombstone itself for a deletion.
std::string dismissal_digest(const domains::PortableEntity& entity);

// The same version: equal digests and equal `deleted`.
bool same_version(const domains::PortableEntity& a, const domains::PortableEntity& b);

// The bundle of a merge: the merged revision (id `revision_id`, no parents, created now,
// resource ids the keys of `resources`), the local manifest before applying, the resources,
// the merge conflicts, journal state "staged", and one unapproved approval (fresh id), in merged
// order, for each selected entity that changed remotely or is in conflict, is not already here
// in that version, needs consent (requires approval, a conflict or a mapping) and was not
// dismissed in that version. Reason: "conflict", "newDevice" (no base), "mapping",
// "dependency" (secret-bearing), else "securityChange". Only `dismissed` and the category
// selection of `config` are read.
PendingBundle build_pending(const StoredConfig& config, const domains::RevisionManifest* base,
                            const domains::RevisionManifest& local,
                            const domains::RevisionManifest* remote,
                            const merge::MergeResult& merged, const std::string& revision_id,
                            std::map<std::string, std::vector<uint8_t>> resources);

// True when the two manifests (each may be none) hold the same entities, every field equal,
// within the selected categories; order, duplicates but the last, and manifest fields outside
// `entities` are ignored.
bool selected_manifests_equal(const domains::RevisionManifest* a,
                              const domains::RevisionManifest* b,
                              const domains::CategorySelection& selection);

}  // namespace config_sync::engine
