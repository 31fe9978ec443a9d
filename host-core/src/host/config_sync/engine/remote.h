// The remote side of configuration sync: making the collections, reading heads, revisions and
// resources with every check a record read from the server must pass, uploading a revision
// with its resources, and moving the strict head. Layout, sealing and the id rule are in
// remote_layout.h; the append-only heads in remote_append_only.h.
//
// Strict mode: one shared head (vault/{vaultId}/head) names the current revision and is
// replaced only by a conditional write on its strong entity tag, so two devices cannot both
// move it from the same starting point. Immutable files (objects, revisions) are created with
// If-None-Match: *; an existing file is accepted exactly when it decrypts to the same bytes,
// which the read-back after every write checks. Two devices uploading the same resource at
// once both succeed.
//
// Append-only mode writes nothing under a condition: an object is read first and written only
// when absent, the revision is written unconditionally, and everything written is read back.
//
// Failures: the CONFIG_SYNC_ texts below, the id rule's text (no request is made for a path
// with an unsafe id), the errors of decrypt_with_key (crypto.h), the strict reader's texts
// under a context, and the transport's errors (transport/webdav.h). Every failure ends the
// operation at once; reads leave nothing behind, an upload leaves on the server what it wrote
// before the failure, and nothing but publish_head touches the strict head.
//
//   read_remote_head      "CONFIG_SYNC_UNSUPPORTED: WebDAV head does not expose a strong ETag"
//                         context "decode remote head" over a JSON error
//                         "CONFIG_SYNC_UNSUPPORTED: remote head format is not supported"
//   read_remote_manifest  "CONFIG_SYNC_REMOTE: referenced revision is missing"
//                         context "decode remote revision" over a JSON error
//                         "CONFIG_SYNC_UNSUPPORTED: remote revision is invalid" (format,
//                           version, id other than requested, over 4096 entities or ids)
//                         "CONFIG_SYNC_UNSUPPORTED: remote domain <d> is not supported"
//                         "CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large"
//                         "CONFIG_SYNC_INVALID: remote revision resource references do not
//                           match"
//   read_remote_revision  "CONFIG_SYNC_REMOTE: referenced resource is missing"
//                         "CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large"
//   upload_snapshot       "CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large"
//                         "CONFIG_SYNC_INVALID: local revision resource references do not match"
//                         "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported"
//                         "CONFIG_SYNC_REMOTE: immutable resource|revision disappeared after
//                           upload"
//                         "CONFIG_SYNC_CRYPTO: immutable resource|revision id collision"
// A file already on the server that does not open with this vault's key (a foreign or
// truncated object) ends an upload with the decryption error: immutable files are never
// rewritten with other content.
//
// Progress goes to the observer as SyncProgress records; counts and byte sums saturate at the
// largest 64-bit value.
//
// Waiting and threads: requests are made one after another, each awaited before the next,
// through the transport, so every operation throws runtime::Cancelled when the calling thread's
// request context is cancelled or its deadline passes. No operation keeps state between calls
// or takes a lock; one sync operation at a time is the caller's (config_sync_lock). Never hold
// the application state lock across a call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/engine/progress.h"
#include "config_sync/engine/remote_layout.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "config_sync/transport/webdav.h"
#include "error.h"

namespace config_sync::engine::remote {

using transport::WebDavTransport;

// A head as read, with the strong entity tag (quotes included) it was served with.
struct TaggedHead {
  RemoteHead head;
  std::string etag;
};

// MKCOL of "vault", "vault/{vaultId}", then its "objects", "revisions" and "heads"; the first
// failure ends it (collections already made stay).
Status ensure_remote_collections(const WebDavTransport& transport, const StoredConfig& config);

// The strict head, or none when no revision has been published in strict mode.
Result<std::optional<TaggedHead>> read_remote_head(const WebDavTransport& transport,
                                                   const StoredConfig& config,
                                                   const crypto::Key& key);

// One revision's manifest, checked (see above). The entity tag is not used.
Result<domains::RevisionManifest> read_remote_manifest(const WebDavTransport& transport,
                                                       const StoredConfig& config,
                                                       const crypto::Key& key,
                                                       std::string_view revision_id);

// The same, but none when the revision file is absent (the history walks, where a pruned
// ancestor ends a branch instead of failing).
Result<std::optional<domains::RevisionManifest>> read_remote_manifest_if_present(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    std::string_view revision_id);

// The manifest and every resource its entities use, decrypted, read in ascending byte order of
// their ids. Reports phase "download": (0, n, 0, 0) first, then (i, n, bytes so far, 0) after
// each resource. An object's content is not compared with its id: the purpose binds it.
Result<domains::LocalSnapshot> read_remote_revision(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    std::string_view revision_id, const progress::SyncProgressObserver& observer);

// The resources of a manifest already read and checked (read_remote_manifest), with the
// reports of read_remote_revision.
Result<std::map<std::string, std::vector<uint8_t>>> read_revision_resources(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    const domains::RevisionManifest& manifest, const progress::SyncProgressObserver& observer);

// Uploads the resources (ascending id order), then the revision, in the discipline of
// `config.remote_mode`. A resource file already there that does not open (an earlier upload cut
// off mid-body) is written again over it; one that opens to other bytes is an id collision.
// Reports phase "upload": (0, n, 0, total bytes) first, then one report after each resource;
// none for the revision.
Status upload_snapshot(const WebDavTransport& transport, const StoredConfig& config,
                       const crypto::Key& key, const domains::LocalSnapshot& snapshot,
                       const progress::SyncProgressObserver& observer);
// The same for a revision and its resources held apart.
Status upload_snapshot(const WebDavTransport& transport, const StoredConfig& config,
                       const crypto::Key& key, const domains::RevisionManifest& manifest,
                       const std::map<std::string, std::vector<uint8_t>>& resources,
                       const progress::SyncProgressObserver& observer);

// Writes the strict head: with `expected_etag` (the tag read_remote_head gave) only while the
// head still has that tag; without one only when no head exists. True when written, false when
// the server refused the condition (412). Other statuses are transport errors.
Result<bool> publish_head(const WebDavTransport& transport, const StoredConfig& config,
                          const crypto::Key& key, const RemoteHead& head,
                          const std::optional<std::string>& expected_etag);

}  // namespace config_sync::engine::remote
