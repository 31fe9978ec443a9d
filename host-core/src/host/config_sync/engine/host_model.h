// The sync model the serving host hands to the engine's state reads and methods.
//
// The owners' capture and the apply of remote bundles are not part of this host yet: until they
// are, the host's model captures an empty configuration (no entities, no resources), so the
// preview counts nothing and the local-change test compares against the digest of nothing, and
// it cannot finish an interrupted apply: recovery fails with
// "CONFIG_SYNC_UNSUPPORTED: configuration apply is not available", which the public state records
// as a failed recovery (nothing in this host stores a bundle in journal state "applying").
//
// Thread safety: the model is stateless; one process-wide instance serves every thread. Its
// operations run with the application state lock held by the caller, as SyncModel says.
#pragma once

#include "config_sync/engine/sync_model.h"

namespace config_sync::engine {

SyncModel& host_model();

}  // namespace config_sync::engine
