// Loading and saving the stored sync configuration (stored_config.h), the two secret-store
// entries that belong to it, and the WebDAV transport built from it.
//
// Secrets: the WebDAV app password is kept under "secret:config-sync:webdav-password" and the
// vault key (standard Base64 of its 32 bytes) under "secret:config-sync:<vaultId>:vault-key".
// Neither ever goes into the record, a log line or an error text.
//
// Locking: these functions take no lock of their own and never wait. Callers reach the database
// and the secret store only while they hold the application state lock; never hold it across
// the transport's requests. Writers that span network calls also hold config_sync_lock for their
// whole length, so two of them never interleave a load and a save.
//
// None of these operations changes the stored row on failure; only save_config writes it.
#pragma once

#include <optional>
#include <string>

#include "config_sync/crypto.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/transport/webdav.h"
#include "error.h"
#include "app/state.h"

namespace config_sync::engine {

// The stored record, or none when sync is not configured. Fails with the database's error or a
// value that is not JSON under "read config sync settings", the decode failure under "decode
// config sync settings", or
// "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings".
Result<std::optional<StoredConfig>> load_config(state::AppState& st);

// What the stored row holds: the record, nothing, or a value that cannot be used as one (not
// JSON, does not decode, another format or version) with load_config's failure for it.
struct ConfigRead {
  std::optional<StoredConfig> config;
  std::optional<Error> unreadable;
  // The vault an unreadable value still names (a string "vaultId" of an object), so that its key
  // can be found; none otherwise.
  std::optional<std::string> named_vault_id;
};
// load_config that tells an unreadable value from a failure to read the row: fails only with the
// database's error (under "read config sync settings").
Result<ConfigRead> read_config(state::AppState& st);

// Why an unreadable stored value cannot be used, as one text: "stored sync configuration cannot
// be read: " and the failure with its causes.
std::string unreadable_text(const Error& why);

// Moves an unreadable stored value out of the way, so that a new configuration never overwrites
// it: the row becomes "configSync"/"config.unreadable-<UTC time>" (db kv_set_aside), with a
// warning naming both keys and `why`. Returns the new key; fails with the database's error
// under "set aside the stored sync configuration". The caller holds the state lock.
Result<std::string> set_aside_config(state::AppState& st, const Error& why);

// Writes the record whole (replacing the row and its update time). Fails with the database's
// error, leaving the row as it was.
Status save_config(state::AppState& st, const StoredConfig& config);

// The stored vault id; "CONFIG_SYNC_LOCKED: sync is not configured" without a record.
Result<std::string> keyed_vault_id(state::AppState& st);

// The vault key kept on this device, or none when the vault is locked here. Fails with the
// secret store's error, the Base64 failure under "decode local vault key" (strict canonical
// form), or "local vault key has an invalid length" when it is not 32 bytes.
Result<std::optional<crypto::Key>> local_vault_key(state::AppState& st,
                                                   const StoredConfig& config);

// The WebDAV app password: the empty text, without reading the store, when `username` is empty;
// else the stored secret, "CONFIG_SYNC_LOCKED: WebDAV app password is not available" when there
// is none, or the store's error.
Result<std::string> webdav_password(state::AppState& st, const StoredConfig& config);

// A transport for the record's endpoint, account and directory, with the given password and the
// stored missing-object status; plain HTTP is allowed exactly when the network policy is relaxed
// at the moment of the call. The remote mode is not part of the transport. The transport's own
// failure is returned unchanged. Needs no lock.
Result<transport::WebDavTransport> transport_with_password(const StoredConfig& config,
                                                           std::string app_password);

}  // namespace config_sync::engine
