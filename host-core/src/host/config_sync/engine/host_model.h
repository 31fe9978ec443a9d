// The sync model the serving host hands to the engine's state reads and methods: the capture of
// this device's configuration through its owners (config_sync/capture/capture.h), with the
// stored configuration's include-secrets flag, plug-in intents and project mappings.
//
// The apply of remote bundles is not part of this host yet: the model cannot finish an
// interrupted apply, so recovery fails with
// "CONFIG_SYNC_UNSUPPORTED: configuration apply is not available", which the public state
// records as a failed recovery.
//
// Thread safety: the model is stateless; one process-wide instance serves every thread. Its
// operations run with the application state lock held by the caller, as SyncModel says.
#pragma once

#include "config_sync/engine/sync_model.h"

namespace config_sync::engine {

SyncModel& host_model();

}  // namespace config_sync::engine
