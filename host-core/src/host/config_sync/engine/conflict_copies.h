// Merges of revisions that carry conflict copies, and the names of those copies.
//
// A merge that meets a conflict keeps every version in dispute in the revision it publishes, as
// copies: "<id>:local", "<id>:remote", then "<id>:remote-2", "<id>:remote-3", ... (labels with
// " (local)", " (remote)", " (remote 2)", ...), and nothing under the plain id, until a user
// answers on some device. Taken as ordinary entities, such copies would read as the plain entity
// deleted and new ones made: an answer would never leave its device, and a side that changed the
// plain entity would break the merge (no remote or local state for it).
//
// So every merge of the engine (two append-only tips, or this device against the remote) reads
// a logical key (the id with its copy suffix cut) of each side as a set of versions: the plain
// entity, or the versions its copies hold (suffix cut, digest recomputed as the apply stores an
// approved copy). For a key that has copies on any side, with B, L and R the base's, the left's
// and the right's sets:
//   L = R: L.   L = B: R.   R = B: L.
//   else: what both hold, and what either holds that the base did not (a version the base held
//         and one side dropped was seen and superseded there); when nothing is left (each side
//         superseded the other's), R: the remote's answer stands.
// A deletion against a live version gives way to it. One version left is the plain entity; two
// or more are copies again, with one conflict for the key. Keys without copies on any side are
// merged by merge::three_way as they are. The application settings entity is decided key by key
// instead, by the same rules over each key's values (settings_dispute.h): only a key changed
// differently on two devices stays in dispute, a change of another key goes into every copy, and
// its conflict reads "same-application-field-changed-on-both-devices" ("independent-initial-
// identities" without a base version).
//
// What this device has seen: when the merge is made for this device (a view with `dismissed`),
// the base set also holds every version of R that this device dismissed, provided the base holds
// one of R's versions (the approved copy, as the apply stores it), so an answered conflict reads
// as seen here and the answer goes out with the next revision; and the version of R this device
// held when it was last asked (`held`: the local manifest of the bundle still waiting), so a
// change made here since replaces this device's own version in the dispute. The copy this device's own version
// makes is its ":local"; the others are ":remote", ":remote-2", ... in the order of their
// digests. Without `local` (two tips joined) all are remote copies.
//
// Pure functions: no storage, no lock, no network; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config_sync/domains.h"
#include "config_sync/merge.h"
#include "config_sync/records.h"
#include "error.h"

namespace config_sync::engine {

// Whose merge it is: this device's (its dismissed map: dismissal key to digest) or none.
struct MergeView {
  const std::map<std::string, std::string>* dismissed = nullptr;  // null: tips joined
  const domains::RevisionManifest* held = nullptr;  // the waiting bundle's local manifest
};

// The merge described above. Fails as merge::three_way does (the entity limit counts copies).
Result<merge::MergeResult> merge_with_copies(const domains::RevisionManifest* base,
                                             const domains::RevisionManifest& left,
                                             const domains::RevisionManifest* right,
                                             const MergeView& view);

// True when the two manifests hold, in the selected domains, the same versions under every
// logical key (a dispute compared by its versions, whatever the copies are called).
bool same_versions(const domains::RevisionManifest* a, const domains::RevisionManifest* b,
                   const domains::CategorySelection& selection);

// True when every selected logical key of `m` reads, in `remote`, as the same version or as one
// of the versions of a dispute there, and `remote` holds no selected key `m` lacks.
bool settled_by(const domains::RevisionManifest& m, const domains::RevisionManifest& remote,
                const domains::CategorySelection& selection);

// The copy's id suffix for a place in a dispute: 0 ":local", 1 ":remote", n ":remote-n".
std::string copy_suffix(size_t place);

}  // namespace config_sync::engine
