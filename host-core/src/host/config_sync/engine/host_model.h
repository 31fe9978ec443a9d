// The sync model the serving host hands to the engine's state reads and methods: the capture of
// this device's configuration through its owners (config_sync/capture/capture.h) and the apply
// of merged bundles and its journal recovery (config_sync/engine/apply/apply.h), with the stored
// configuration's include-secrets flag, plug-in intents and project mappings. The capture
// presents each item that still reads as an apply stored it as the remote version applied
// (applied_versions.h, entries read from applied.bin; an error reading it is the capture's).
//
// Thread safety: the model is stateless; one process-wide instance serves every thread. Its
// operations run with the application state lock held by the caller, as SyncModel says.
#pragma once

#include "config_sync/engine/sync_model.h"

namespace config_sync::engine {

SyncModel& host_model();

}  // namespace config_sync::engine
