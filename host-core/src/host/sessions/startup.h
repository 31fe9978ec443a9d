// The two recovery sweeps that start-up runs while the application state opens, in this order:
// sessions::recover_orphaned_sessions (recovery.h) and then sessions::recover_inflight_messages
// with force false (inflight.h). The list of known sessions for the scratch and review sweeps
// is sessions::list_sessions (rows.h). Called before requests are served.
#pragma once

#include "sessions/inflight.h"
#include "sessions/recovery.h"
