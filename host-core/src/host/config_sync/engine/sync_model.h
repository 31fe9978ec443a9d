// The operations of the configuration sync model that the engine calls: the live capture of
// this device's configuration, the apply of a merged bundle, and the recovery of an interrupted
// apply.
//
// They are reached through this narrow interface so that the engine does not depend on how the
// owners of each domain are read and written; the host's model provides the real one, tests
// and benchmarks provide their own.
//
// All run with the application state lock held by the caller and may read (capture) or write
// (apply, recovery) through the state's owners.
#pragma once

#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "app/state.h"

namespace config_sync::engine {

class SyncModel {
 public:
  virtual ~SyncModel() = default;

  // A snapshot of every domain `selection` selects, read through the owners, with the stored
  // include-secrets flag, plug-in intents and project mappings of `config`; an item an apply
  // stored in a changed form and not edited since may be presented as the version applied
  // (applied_versions.h). Only reads; fails with the first owner's error.
  virtual Result<domains::LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                                                 const domains::CategorySelection& selection,
                                                 const StoredConfig& config) = 0;

  // Applies `bundle` (journal state "applying", already stored so) over this device's
  // configuration, `local` being the manifest captured before and `base` the revision last
  // applied here: every entity of the bundle's manifest but those outside the selection,
  // dismissed in their digest, or waiting for an unapproved approval; an entity whose owner
  // answers CONFIG_SYNC_DEPENDENCY or CONFIG_SYNC_MAPPING_REQUIRED waits with a new or reset
  // approval. Then stores the new base, removes pending.bin (nothing waits) or stores the bundle
  // again as "staged", captures again and saves `config` with the success fields (lastLocalDigest
  // the new digest, lastSuccessAt now, lastRevisionId the bundle's remoteRevisionId, errors and
  // localChangeSeenAt cleared, retryCount 0). A failure before those stores leaves the stored
  // bundle in the journal state it had. `staged_ahead`, when given, is that store as "staged"
  // begun before (local_state.h), committed in its place when the guess holds; a model may
  // leave it unused. A model that only captures (a stand-in for the public state) keeps the
  // default, which applies nothing and fails with
  // "CONFIG_SYNC_UNSUPPORTED: configuration apply is not available".
  virtual Status apply_bundle(state::AppState& st, const StoredConfig& config,
                              const crypto::Key& key, const domains::RevisionManifest& local,
                              const PendingBundle& bundle, const domains::RevisionManifest* base,
                              PendingWrite* staged_ahead) {
    (void)st, (void)config, (void)key, (void)local, (void)bundle, (void)base, (void)staged_ahead;
    return fail("CONFIG_SYNC_UNSUPPORTED", "configuration apply is not available");
  }

  // Applies again a bundle whose journal state is "applying" (its apply was interrupted),
  // leaving the local files and the stored configuration as a finished apply does.
  virtual Status recover_import_journal(state::AppState& st, const StoredConfig& config,
                                        const crypto::Key& key, const PendingBundle& bundle) = 0;
};

}  // namespace config_sync::engine
