// The stored sync configuration: this device's configuration-sync settings and status between
// runs, kept as one JSON value in the key-value table under namespace "configSync", key
// "config". No row means sync is not configured. The row is the only copy: every operation
// loads it afresh, changes its copy and saves it whole.
//
// JSON form (stored): one generic value, so the keys are written in ascending byte order at
// every level, and all 31 keys are always written (an absent optional value as null):
//   automaticSync, categories, deviceId, deviceLabel, directory, dismissed, enabled, endpoint,
//   format, includeMemory, includeSecrets, lastError, lastErrorCode, lastLocalDigest,
//   lastRevisionId, lastRunAt, lastSuccessAt, localChangeSeenAt, missingObjectStatus,
//   nextRetryAt, paused, pluginIntents, projectGroupMappings, projectMappings, recoveryPoints,
//   remoteMode, retryCount, username, vaultHeader, vaultId, version
// Times are RFC 3339 in UTC written with the offset "+00:00" and 0, 3, 6 or 9 fraction digits;
// any RFC 3339 offset is read back.
//
// Reading goes through the strict record reader: keys by name in any order, unknown keys
// skipped (and so gone after the next save). Required: format, version,
// endpoint, username, directory, deviceLabel, categories, includeSecrets, includeMemory,
// automaticSync, enabled, paused, vaultId, vaultHeader. Defaulted when missing, refused when
// null: remoteMode ("strict"), retryCount (0), the four maps and recoveryPoints (empty), deviceId
// (a new id at every read, until a save writes one). Null or missing: the optional texts, times
// and missingObjectStatus (which must fit 16 bits; version and retryCount 32 bits).
//
// The record never holds a secret: the WebDAV app password and the vault key live only in the
// secret store, under the two references below.
//
// Records are plain values. The pure functions are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/vault.h"
#include "error.h"
#include "json/reader.h"
#include "timestamps.h"

namespace config_sync::engine {

inline constexpr std::string_view kConfigNamespace = "configSync";
inline constexpr std::string_view kConfigKey = "config";
inline constexpr std::string_view kConfigFormat = "velt-config-sync";
inline constexpr uint32_t kConfigVersion = 1;
inline constexpr std::string_view kWebDavPasswordRef = "secret:config-sync:webdav-password";
// `lastError` keeps at most this many characters (Unicode scalar values).
inline constexpr size_t kMaxLastErrorChars = 500;

// The stored error codes (`lastErrorCode`).
inline constexpr std::string_view kErrorAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kErrorUnsupportedServer = "UNSUPPORTED_SERVER";
inline constexpr std::string_view kErrorConflict = "CONFLICT";
inline constexpr std::string_view kErrorOffline = "OFFLINE";
inline constexpr std::string_view kErrorLocked = "LOCKED";
inline constexpr std::string_view kErrorOther = "ERROR";

// The remote write discipline.
enum class RemoteMode : uint8_t {
  Strict,      // "strict": one shared head, replaced only by a conditional write
  AppendOnly,  // "appendOnly": one head per device
};

std::string_view remote_mode_name(RemoteMode mode);

// "strict" or "appendOnly", compared exactly (case and surrounding blanks count); anything else
// fails with "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode".
Result<RemoteMode> parse_remote_mode(std::string_view text);

struct StoredConfig {
  std::string format;
  uint32_t version = 0;
  std::string endpoint;
  std::string username;   // empty: no authentication, and no password is read
  std::string directory;  // below the endpoint; may be empty
  std::string device_label;
  RemoteMode remote_mode = RemoteMode::Strict;
  std::string device_id;
  // A status other than 404 this server answers for a missing object (from the server probe).
  std::optional<uint16_t> missing_object_status;
  std::map<std::string, bool> categories;
  bool include_secrets = false;
  bool include_memory = false;
  bool automatic_sync = false;
  bool enabled = false;
  bool paused = false;
  std::string vault_id;
  crypto::VaultHeader vault_header;
  std::optional<db::Instant> last_run_at;
  std::optional<db::Instant> last_success_at;
  std::optional<std::string> last_revision_id;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_local_digest;
  std::optional<db::Instant> local_change_seen_at;
  uint32_t retry_count = 0;
  std::optional<db::Instant> next_retry_at;
  std::map<std::string, std::string> project_mappings;                    // logical id -> folder
  std::map<std::string, std::vector<std::string>> project_group_mappings;  // id -> root folders
  std::map<std::string, std::string> dismissed;  // "domain:entityId" -> digest turned down
  std::map<std::string, json::Value> plugin_intents;
  std::vector<std::string> recovery_points;  // file names, oldest first

  friend bool operator==(const StoredConfig&, const StoredConfig&) = default;
};

const json::RecordFields<StoredConfig>& json_record_fields(const StoredConfig*);

// The stored JSON form (see above).
json::Value to_value(const StoredConfig& config);

// Decodes a stored value: the reader's failure under the context "decode config sync settings";
// then anything but format "velt-config-sync" version 1 fails with
// "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings". A value without "deviceId" gets
// a new device id.
Result<StoredConfig> decode_config(const json::Value& value);

// The categories taking part: the default selection, every stored entry over it, then
// "credentials" from `include_secrets` and "memory" from `include_memory`.
domains::CategorySelection selection(const StoredConfig& config);

// A fresh random UUID version 4, lower-case and hyphenated.
std::string new_device_id();

// The secret reference of the vault key kept on this device.
std::string vault_key_ref(std::string_view vault_id);

// Records a failure: `lastErrorCode` by the first matching rule over the outermost failure (its
// code, the HTTP status it reports, whether an authentication check refused it), and `lastError`
// its outermost text cut to 500 characters. Nothing else changes (the retry fields
// belong to the caller).
void mark_error(StoredConfig& config, const Error& failure);

// Clears `lastError`, `lastErrorCode` and `nextRetryAt` and sets `retryCount` to 0.
void clear_error(StoredConfig& config);

}  // namespace config_sync::engine
