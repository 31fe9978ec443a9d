// The revision history on the server: walking it from a head, pruning old revisions and the
// objects only they use (strict mode), and the extra approvals a restore of an old revision
// asks for.
//
// Every revision names its parents, so the revisions reachable from a head form its history.
// A walk is depth-first from one revision, first parents first, each revision read once however
// many children name it; for the linear history of strict mode that is newest to oldest.
//
// Pruned parents: the revisions kept after a clean-up still name the parents it deleted, so a
// walk ends a branch at a parent the server answers absent (the listing and every later
// clean-up walk again from the head and must succeed). The revision the walk starts from must
// exist: its absence is "CONFIG_SYNC_REMOTE: referenced revision is missing".
//
// Clean-up (strict mode only; append-only devices never delete): nothing happens while the walk
// from the head holds fewer than 31 revisions. The 30 newest revisions of the walk, the head's,
// the local base, both revisions the pending bundle names and the base of every recovery point
// are protected. A revision is pruned when it is not protected and its `createdAt` reads as an
// RFC 3339 time (any offset) at least 3600 whole seconds in the past; an unreadable or future
// time is never pruned. An object is deleted only when a pruned revision used it and no
// remaining revision of the walk, the pending bundle or a recovery point uses it, so no
// revision that stays loses an object. Revisions are deleted one after another in walk order,
// then the objects in ascending id order; the first failure stops it (what was deleted stays
// deleted, and no object is deleted after a failed revision delete).
//
// Failures: the errors of the reads (remote.h, local_state.h) and the transport, and
//   "CONFIG_SYNC_LIMIT_EXCEEDED: remote history is too large"   a walk meets a 257th revision
//   "CONFIG_SYNC_REMOTE: referenced revision is missing"         the starting revision is absent
//
// Locking: cleanup_history takes the application state lock only while it reads the local sync
// state, never across a request; its callers hold config_sync_lock for their whole operation.
// The walks take no lock. Requests throw runtime::Cancelled (transport/webdav.h).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/history_entry.h"
#include "config_sync/records.h"
#include "config_sync/transport/webdav.h"
#include "error.h"
#include "app/state.h"
#include "timestamps.h"

namespace config_sync::engine::history {

// Distinct revisions one walk may read.
inline constexpr size_t kMaxHistoryRevisions = 256;
// The newest revisions of the walk from the head that are never pruned.
inline constexpr size_t kRetainedRevisions = 30;
// A clean-up does nothing while the walk holds fewer revisions than this.
inline constexpr size_t kPruneThreshold = 31;
// A revision younger than this many seconds is never pruned.
inline constexpr int64_t kGraceSeconds = 3600;

// The revisions reachable from `start_revision_id` in visiting order (see above).
Result<std::vector<domains::RevisionManifest>> history_chain(
    const transport::WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    std::string_view start_revision_id);

// True when `createdAt` reads as RFC 3339 and at least 3600 whole seconds (truncated toward
// zero) lie between it and `now`.
bool older_than_grace(const domains::RevisionManifest& manifest, db::Instant now);
bool older_than_grace(const domains::RevisionManifest& manifest);

// Prunes the strict history (see above). Succeeds at once in append-only mode and when there is
// no head. `now` is the clock of the age test.
Status cleanup_history(state::SharedState& shared, const transport::WebDavTransport& transport,
                       const StoredConfig& config, const crypto::Key& key,
                       db::Instant now = db::now_instant());

// Appends to `bundle` an unapproved approval (reason "mapping" when the entity needs a folder
// mapping, else "securityChange") for each entity of `restored` in a selected category that
// requires approval or a mapping, is not this device's version of it (`local` lacks its key,
// or holds it with another digest or another `deleted`: restoring a deletion of an item that is
// live here changes it, though the tombstone keeps the item's digest), and had no approval in
// the bundle when the call began. Looks neither at the base nor at the dismissed digests.
void add_restore_approvals(const StoredConfig& config, const domains::RevisionManifest& local,
                           const domains::RevisionManifest& restored, PendingBundle& bundle);

// One history entry per manifest, in the given order; `current` for the ids in `current_ids`
// (strict: the head's revision; append-only: the tips).
std::vector<PublicHistoryEntry> history_entries(
    const std::vector<domains::RevisionManifest>& manifests,
    const std::set<std::string, std::less<>>& current_ids);

}  // namespace config_sync::engine::history
