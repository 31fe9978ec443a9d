// The append-only remote mode: for servers without dependable conditional writes (the messages
// call it the compatibility mode). Nothing is ever written under a condition: each device
// writes only its own head, vault/{vaultId}/heads/{deviceId}, and a reader finds the current
// state by listing all device heads, following their revisions back through their parents,
// dropping every tip that another tip already contains, and merging the tips that remain.
//
// The strict head (vault/{vaultId}/head) is read in this mode, never written, and called the
// legacy head; its revision counts as one more tip. A device that prunes history in strict
// mode may have deleted the oldest revisions of that chain, so an ancestor that is absent ends
// that branch of the walk instead of failing the read (a tip that is absent still fails), and
// containment is judged on the revisions that exist.
//
// Paths, the id rule, RemoteHead, sealing, read_remote_manifest / read_remote_revision and the
// append-only branch of upload_snapshot are in remote_layout.h and remote.h.
//
// Failures (besides those of remote.h and the transport):
//   "CONFIG_SYNC_INVALID: unsafe remote device id"   a name under heads outside the id rule
//   "CONFIG_SYNC_REMOTE: compatibility head disappeared"
//   context "decode compatibility head" / "decode legacy head" over a JSON error
//   "CONFIG_SYNC_UNSUPPORTED: compatibility head format is not supported"
//   "CONFIG_SYNC_UNSUPPORTED: legacy head format is not supported"
//   "CONFIG_SYNC_REMOTE: referenced revision is missing"            a tip's revision is absent
//   "CONFIG_SYNC_LIMIT_EXCEEDED: compatibility history is too large" over 256 revisions
//   "CONFIG_SYNC_CRYPTO: compatibility resource id collision"
//   "CONFIG_SYNC_LIMIT_EXCEEDED: compatibility revision references too many resources"
//   "CONFIG_SYNC_REMOTE: compatibility head disappeared after upload"
//   "CONFIG_SYNC_CONFLICT: compatibility head was changed during publication"
// A listed head that cannot be read, decrypted or understood fails the whole read: no tip is
// ignored. A publication that fails after its write leaves the written head in place.
//
// Waiting and threads: as remote.h (sequential requests, Cancelled from the transport, no
// state, no lock taken).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/engine/progress.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/merge.h"
#include "config_sync/records.h"
#include "config_sync/transport/webdav.h"
#include "error.h"

namespace config_sync::engine::remote {

// Revisions reachable from all tips together (tips included) that one read may hold.
inline constexpr size_t kMaxCompatibilityRevisions = 256;
// Distinct resources of all remaining tips together.
inline constexpr size_t kMaxCompatibilityResources = 4096;

// The manifests a history walk read, by revision id.
using RevisionHistory = std::map<std::string, domains::RevisionManifest, std::less<>>;

// The remote side read in append-only mode.
struct AppendOnlyRemote {
  std::vector<std::string> tip_ids;  // tips no other tip contains, ascending byte order, once
  std::vector<domains::RevisionManifest> tip_manifests;  // one per tip id, same order
  std::map<std::string, std::vector<uint8_t>> resources;  // of all these tips together
  RevisionHistory history;  // every revision the walk read, the tips included
};

// None when there is no head at all (no device head and no legacy head). Reports phase
// "download" (i, n, 0, 0) before reading the i-th remaining tip's resources and (n, n, 0, 0) at
// the end, n the number of remaining tips.
Result<std::optional<AppendOnlyRemote>> read_append_only_remote(
    const transport::WebDavTransport& transport, const StoredConfig& config,
    const crypto::Key& key, const progress::SyncProgressObserver& observer);

// Merges the tips three ways, in order: the tips merged so far are the left side and the next
// tip the right side, conflict copies read as versions in dispute (merge_with_copies, no device's
// view: every copy of the result is a remote one). Each merge is judged against
// the newest revision of `history` that the next tip and one of the tips before it both contain
// (merge_base_of), or against none when they share no revision that was read. Never against
// this device's base: after two devices published at once that base is one of the tips, and
// the other tip's untouched fields would look like edits undoing this device's change; the
// sync run merges the result with its base afterwards. No tips: nothing; one tip: its entities
// unchanged, no conflicts, and no merge is run. A merge failure ends it.
Result<merge::MergeResult> merge_append_only_tips(
    const std::vector<domains::RevisionManifest>& tips, const RevisionHistory& history);

// The newest common ancestor of the revisions `left` and the revision `right`: of the revisions
// in `history` that `right` and one of `left` reach through their parents (each counting as
// reaching itself), those no other such revision reaches; of several, the one created last (the
// larger id on a tie). Null when there is none. Ancestors absent from `history` end their branch.
const domains::RevisionManifest* merge_base_of(const std::vector<std::string>& left,
                                               const std::string& right,
                                               const RevisionHistory& history);

// Writes this device's head naming `revision_id`, unconditionally, and reads it back; the head
// read back must name the same revision (its format and version are not compared).
Status publish_append_only_head(const transport::WebDavTransport& transport,
                                const StoredConfig& config, const crypto::Key& key,
                                std::string_view device_id, std::string_view revision_id);

}  // namespace config_sync::engine::remote
