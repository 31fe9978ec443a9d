// The public sync state: the one record through which the desktop sees configuration sync
// (whether it is configured, its settings, one status word, the approvals that wait, the
// project mappings and a preview of what the next sync would carry), and the notification
// "configSync.changed" that carries it.
//
// The state is a generic JSON value (keys in ascending byte order at every level on the wire);
// absent values are left out, never written as null. It is computed afresh on every call from
// the stored configuration, the local vault key, pending.bin, the sync-running flag and a live
// capture; nothing is cached here (pending.bin may be answered from the memory of its last
// write while the file is unchanged: local_state.h).
//
//   configured enabled paused locked status allowInsecureHttp remoteMode categories
//   includeSecrets includeMemory automaticSync pendingApprovals mappings      always
//   endpoint username directory deviceLabel                                   when configured
//   lastRunAt lastSuccessAt lastError lastRevisionId                          when stored
//   preview                                                                   configured, key
//
// A stored configuration that cannot be read (config_store.h read_config) counts as none: the
// state is the not-configured one, with "lastError" saying why ("stored sync configuration
// cannot be read: " and the failure with its causes, cut to 500 characters); nothing is written.
//
// Status, first rule that holds: "notConfigured" (nothing usable stored); "paused"; "locked" (no vault
// key here); "syncing" (a run holds the sync lock); "conflict" / "awaitingActivation" (a pending
// bundle with approvals, approved or not, with / without merge conflicts); "offline",
// "unsupportedServer", "conflict" by the stored error code; "error" (a stored error);
// "localChangesPending" (the live capture's digest differs from the last synced one, or nothing
// ever synced); "upToDate".
//
// The live capture costs the most, so it runs at most once per call: for the preview when no
// bundle is pending, and for the local-change test (made only with the key, no run in progress,
// and a stored last digest and last success).
//
// Interrupted apply: a pending bundle in journal state "applying" is applied again here, but
// only when the sync lock can be taken without waiting (and is held while it runs): otherwise
// a run or a method holds it and is about to apply that very bundle itself, and the bundle is
// reported as it is stored. A failed recovery is recorded in the stored configuration
// (lastError, lastErrorCode) and shown, not returned.
//
// Locking: the caller holds the application state lock for the whole call; the sync lock is
// only tried, never waited for, so configSync.getState never waits behind a sync run.
#pragma once

#include "config_sync/engine/sync_model.h"
#include "error.h"
#include "json/reader.h"
#include "common/outgoing.h"
#include "app/state.h"

namespace config_sync::engine {

inline constexpr std::string_view kChangedMethod = "configSync.changed";

// The public state. Fails with the first failing read: the stored row (a database failure; an
// unreadable value is shown, not returned), local_vault_key, either
// read of pending.bin, the capture, or the save of a configuration marked with a failed
// recovery.
Result<json::Value> public_state(state::AppState& st, SyncModel& model);

// Queues "configSync.changed" with the public state as params. Any failure (of the state, or a
// closed queue) sends nothing and is dropped without a trace. The caller holds the application
// state lock.
void send_state_notification(rpc::Outgoing& out, state::AppState& st, SyncModel& model);

}  // namespace config_sync::engine
