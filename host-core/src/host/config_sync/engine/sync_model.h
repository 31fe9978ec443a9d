// The two operations of the configuration sync model that the engine's state reads call: the
// live capture of this device's configuration and the recovery of an interrupted apply.
//
// They are reached through this narrow interface so that the engine does not depend on how the
// owners of each domain are read and written; the host's model provides the real one, tests
// and benchmarks provide their own.
//
// Both run with the application state lock held by the caller and may read (capture) or write
// (recovery) through the state's owners.
#pragma once

#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "serve/state.h"

namespace config_sync::engine {

class SyncModel {
 public:
  virtual ~SyncModel() = default;

  // A snapshot of every domain `selection` selects, read through the owners, with the stored
  // include-secrets flag, plug-in intents and project mappings of `config`. Only reads; fails
  // with the first owner's error.
  virtual Result<domains::LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                                                 const domains::CategorySelection& selection,
                                                 const StoredConfig& config) = 0;

  // Applies again a bundle whose journal state is "applying" (its apply was interrupted),
  // leaving the local files and the stored configuration as a finished apply does.
  virtual Status recover_import_journal(state::AppState& st, const StoredConfig& config,
                                        const crypto::Key& key, const PendingBundle& bundle) = 0;
};

}  // namespace config_sync::engine
