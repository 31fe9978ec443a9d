// Turning the params of `configSync.configure` into the stored sync configuration.
//
// Reconfiguring is an overlay on the record stored before: what the params do not name stays as
// it was; the device keeps its id, its sync history, mappings, dismissed changes, plug-in intents
// and recovery points (and its retry schedule); only `lastError` and `lastErrorCode` start
// afresh.
//
// Params read (a key that is missing or holds another JSON type is no error: it yields the
// previous value, else the default shown). Params that are not an object have none of them.
//   endpoint      string   previous, else ""            trimmed; must not be empty
//   username      string   previous, else ""            trimmed
//   directory     string   previous, else ""            trimmed
//   deviceLabel   string   previous, else "This device" trimmed; must not be empty
//   includeMemory bool     previous, else false
//   includeSecrets bool    previous, else false
//   remoteMode    string   previous, else "strict"      exactly "strict" or "appendOnly"
//   categories    object   (the starting map)           ten category names with boolean values
//   automaticSync bool     previous, else true
// Trimming removes Unicode White_Space at both ends. A string that is present is used even when
// empty, so an explicit "" endpoint or label fails rather than falling back. Other keys (the
// passwords among them) belong to the configure method and are not looked at here.
//
// Categories: the previous record's map as stored (even when empty), else the default selection;
// then each entry of a `categories` object whose name is one of "application", "automation",
// "instructions", "mcp", "memory", "plugins", "projects", "providers", "skills", "subagents" and
// whose value is a boolean; everything else in it is passed over. Last, "memory" is set to
// includeMemory and "credentials" to includeSecrets, whatever the object said.
//
// Errors, in this order (the first ends the call):
//   "CONFIG_SYNC_INVALID: endpoint and device label are required"
//   "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode"
//
// Reads and writes nothing (no database, secret store or network). Pure apart from making a
// new device id; safe from any thread.
#pragma once

#include <optional>

#include "config_sync/engine/stored_config.h"
#include "config_sync/vault.h"
#include "error.h"
#include "json/reader.h"

namespace config_sync::engine {

inline constexpr std::string_view kDefaultDeviceLabel = "This device";

// The new record: `enabled` true, format and version set, the vault id taken from `header`,
// which the record then owns.
Result<StoredConfig> config_from_input(const std::optional<StoredConfig>& previous,
                                       const json::Value& params, crypto::VaultHeader header);

}  // namespace config_sync::engine
