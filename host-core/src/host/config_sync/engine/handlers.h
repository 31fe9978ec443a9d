// The bodies of the configSync methods that manage this device's sync configuration and vault:
// getState, pause, test, configure, unlock, changePassword, disconnect, approve, reject,
// mapProject, listHistory and restore. rpc/config_sync_rpc
// picks the method by name and calls these.
//
// Parameters: `params` is the request's params; anything but an object has no members. A string
// parameter is a member holding a JSON string, a boolean one a member holding true or false;
// any other value (null included) counts as absent, and unknown members are ignored. Lengths of
// passwords count Unicode scalar values. Only configure trims its `backupPassword`; the
// passwords of unlock and changePassword and every `appPassword` are used exactly as given.
//
// Secrets: the backup passwords and the WebDAV app password never reach a log line, an error
// text or the stored configuration. The app password and the vault key (standard Base64) are
// kept only in the secret store, under "secret:config-sync:webdav-password" and
// "secret:config-sync:<vaultId>:vault-key".
//
// Results: every method but test returns the public state (public_state.h) computed after its
// own changes; a failure of that computation fails the method, its changes staying stored. A
// method stops at its first failure and rolls nothing back; only approve, reject and restore send
// "configSync.changed".
//
// Locking: the methods that change the configuration, the secrets or the local sync files
// (pause, configure, unlock, changePassword, disconnect, approve, reject, mapProject, restore)
// hold config_sync_lock for their whole run, taken as SyncLockHold does: a handle copied under
// the state lock, the state released, then a wait through the runtime kit, which gives up with
// runtime::Cancelled when the request's budget passes (every lock held is then released by
// unwinding). The state lock is then taken only around groups of storage, secret-store and
// local-file work, never across a WebDAV request. getState, test and listHistory never wait for
// config_sync_lock. The key derivations of configure
// and test run while the state lock is held, so other requests wait for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config_sync/crypto.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/engine/sync_model.h"
#include "config_sync/vault.h"
#include "error.h"
#include "json/reader.h"
#include "runtime/fair_mutex.h"
#include "common/outgoing.h"
#include "app/state.h"

namespace config_sync::engine::handlers {

// The dummy backup password of the throwaway vault that test creates.
inline constexpr std::string_view kDryRunPassword = "provisional-dry-run-pwd";
// The vault header object at the root of the remote directory (plain JSON, not sealed).
inline constexpr std::string_view kHeaderObject = "header";
inline constexpr size_t kMinBackupPasswordChars = 8;

// Holds config_sync_lock until destroyed. Taking it may throw runtime::Cancelled.
class SyncLockHold {
 public:
  explicit SyncLockHold(const state::SharedStateHandle& state);

 private:
  std::shared_ptr<runtime::FairMutex> mutex_;  // keeps the lock alive while `lock_` holds it
  runtime::FairLock lock_;
};

// The member when it holds a string / a boolean, else none.
std::optional<std::string> string_param(const json::Value& params, std::string_view key);
std::optional<bool> bool_param(const json::Value& params, std::string_view key);

// configSync.getState: the public state under the state lock; no parameters, no sync lock.
Result<json::Value> get_state(const state::SharedStateHandle& state, SyncModel& model);

// configSync.pause: `paused` (boolean; absent or another type means true) stored, nothing else
// changed. "CONFIG_SYNC_INVALID: sync is not configured" without a stored configuration.
Result<json::Value> pause(const state::SharedStateHandle& state, const json::Value& params,
                          SyncModel& model);

// The WebDAV app password for a test or a configure: the empty text for an empty username; a
// given non-empty `appPassword`; with `appPassword` absent, the stored one when `previous`
// names exactly this endpoint and username (the store's failure returned). Otherwise
// "CONFIG_SYNC_AUTH: enter the WebDAV app password for this server and account" (an empty
// `appPassword` never falls back to the stored one). The caller holds the state lock.
Result<std::string> connection_password(state::AppState& st,
                                        const std::optional<StoredConfig>& previous,
                                        std::string_view endpoint, std::string_view username,
                                        const json::Value& params);

// Takes over the vault whose header lies on the server. With a backup password: opens `remote`
// with it (unlock_vault's failure returned) and puts its key into `key` and its id into
// `config`. Without one: `remote` must name `config`'s vault, else
// "CONFIG_SYNC_LOCKED: enter the vault password to open this backup", and `key` stays. Then
// `config`'s header becomes `remote`. On failure neither `key` nor `config` changes.
Status adopt_remote_vault(crypto::Key& key, StoredConfig& config, const crypto::VaultHeader& remote,
                          std::string_view backup_password);

// configSync.test: probes the server named by the params (or the stored configuration; one that
// cannot be read counts as none) with a throwaway vault and configuration; stores nothing.
// Result {appendOnly, conditionalWrites, ok}.
// No sync lock; the state lock only while the inputs are read and the throwaway vault made.
Result<json::Value> test(const state::SharedStateHandle& state, const json::Value& params);

// configSync.configure: creates, opens or joins the vault, proves the chosen remote mode on the
// server, places or adopts the remote vault header, makes the remote collections, then stores
// the app password, the vault key and the configuration, in that order (not atomic: a failure
// leaves what was stored before it). Nothing is stored locally before that last step; a header
// written to the server stays there whatever fails after. A stored value that cannot be read
// counts as no configuration (a first configure), and is kept aside (set_aside_config) just
// before the new one is saved.
Result<json::Value> configure(const state::SharedStateHandle& state, const json::Value& params,
                              SyncModel& model);

// configSync.unlock: opens the stored vault header with `backupPassword` and stores the key.
// Writes nothing else and makes no request.
Result<json::Value> unlock(const state::SharedStateHandle& state, const json::Value& params,
                           SyncModel& model);

// configSync.changePassword: rewraps the vault key under `newPassword` (at least 8 characters)
// and replaces the header on the server (strict mode: only while its strong entity tag still
// matches; append-only mode: unconditionally), reads it back, then stores the new header in the
// configuration. A failure after the server write leaves the server's header new and the
// stored one old (same key, so sync goes on). The secret store is not written.
Result<json::Value> change_password(const state::SharedStateHandle& state,
                                    const json::Value& params, SyncModel& model);

// configSync.disconnect: deletes the app password, the vault key, the stored configuration,
// base.bin, applied.bin and pending.bin, in that order, stopping at the first failure. Recovery
// files and the server stay. Without a stored configuration nothing is deleted. A stored value
// that cannot be read is kept aside instead of deleted (config_store.h set_aside_config), and
// the vault key it still names, if any, is deleted. Holds both locks throughout.
Result<json::Value> disconnect(const state::SharedStateHandle& state, SyncModel& model);

// configSync.approve: marks the approval `approvalId` approved when `digest` still names its
// entity; approving one copy of a conflict drops the other copies' approvals and records them
// in `dismissed`. Stores the bundle as "applying" with the configuration, then applies it and
// sends "configSync.changed". The apply compares with the local manifest the bundle was merged
// against, so items changed here since are kept (and published by the next sync); only the
// approved item is compared with a fresh capture, so the answer is written over a change made
// meanwhile (a ":local" copy keeps such a change). The state lock is released between the steps;
// the sync lock is held throughout. Failures: "CONFIG_SYNC_INVALID: approvalId is required",
// "... approval digest is required", "... approval is no longer pending" (no bundle),
// "... approval is not pending", "CONFIG_SYNC_CONFLICT: approval digest is stale", and those of
// the storage, the capture and the apply (a failed apply leaves the bundle "applying" for the
// next run).
Result<json::Value> approve(const state::SharedStateHandle& state, const json::Value& params,
                            rpc::Outgoing& notifications, SyncModel& model);

// configSync.reject: drops the approval and records its entity's version in `dismissed` (a
// deletion by the digest of the tombstone itself); the last one removes pending.bin. Both locks
// from loading to the end; nothing is stored when a check fails. Sends "configSync.changed".
Result<json::Value> reject(const state::SharedStateHandle& state, const json::Value& params,
                           rpc::Outgoing& notifications, SyncModel& model);

// configSync.mapProject: maps the trimmed `logicalId` (1 to 256 bytes, no slash or backslash) to
// the canonical folders of `paths` (or `path`), 1 to 32 of them, none a symbolic link itself;
// one folder and an id not starting with "project-group:" is a project mapping, anything else a
// group mapping. No notification: the mapping is used by the next capture.
Result<json::Value> map_project(const state::SharedStateHandle& state, const json::Value& params,
                                SyncModel& model);

// configSync.listHistory: the revisions on the server, newest first (strict: the walk from the
// head; append-only: every tip's walk, each revision once, by `createdAt` text descending then
// ascending id), the head or the tips marked current. No sync lock; no state lock across
// requests.
Result<json::Value> list_history(const state::SharedStateHandle& state);

// configSync.restore: publishes a new revision holding the content of `revisionId` on top of
// the current remote position, keeps a recovery point of this device's configuration before it,
// and applies the restored content here (or stages it while some of it needs approval). The
// checks of the parameters come before any lock or request; the recovery point and the bundle
// are checked against the local size limit before anything is uploaded, so a restore this
// device could not record publishes nothing. A strict head that moved meanwhile fails with
// "CONFIG_SYNC_CONFLICT: remote head changed while restoring". A failed history clean-up is
// only logged. Sends "configSync.changed".
Result<json::Value> restore(const state::SharedStateHandle& state, const json::Value& params,
                            rpc::Outgoing& notifications, SyncModel& model);

}  // namespace config_sync::engine::handlers
