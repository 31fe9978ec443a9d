// Where configuration sync keeps its data on the WebDAV server, and the records that name
// revisions (heads).
//
// Remote tree, relative to the WebDAV directory the user configured:
//
//   header                            the vault header, plain JSON (the vault methods write it)
//   .probe/                           scratch files of the server test
//   vault/{vaultId}/head              the strict head: one RemoteHead, sealed
//   vault/{vaultId}/objects/{id}      one resource: its bytes, sealed; never rewritten with
//                                     other content
//   vault/{vaultId}/revisions/{id}    one RevisionManifest as compact JSON, sealed; never
//                                     rewritten with other content
//   vault/{vaultId}/heads/{deviceId}  the append-only head of one device: one RemoteHead, sealed
//
// Sealing (crypto.h): every file under vault/ is sealed with the vault key, always with the
// vault id as the object id, and with a purpose that names the record and its own id, so a file
// copied to another name or into another vault does not open:
//
//   head             "head"
//   objects/{id}     "resource/" + id
//   revisions/{id}   "manifest/" + id
//   heads/{device}   "append-head/" + device
//
// RemoteHead JSON (compact, keys in this order, written directly):
//   {"format":"velt-config-sync","version":1,"revisionId":"..."}
// Read with the strict record reader: all three keys required, other keys skipped. Whether the
// format and version are the supported ones is the caller's check (its message names the head).
//
// Remote id rule: an id that goes into a path is 1 to 128 bytes of ASCII letters, digits, "-",
// ".", "_" and ":", without "/" or "\", without ".." anywhere, and not beginning with ".". The
// leading dot is refused because "." names the collection itself (a clean-up DELETE of
// "revisions/." would take the whole collection with it) and dot names are hidden on most
// servers; the engine never makes such ids. The failure text is
// "CONFIG_SYNC_INVALID: unsafe remote <kind> id", kind one of the four below.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "json/reader.h"

namespace config_sync::engine {

inline constexpr std::string_view kHeadFormat = "velt-config-sync";
inline constexpr uint32_t kHeadVersion = 1;

// The pointer from a head file to a revision.
struct RemoteHead {
  std::string format{kHeadFormat};
  uint32_t version = kHeadVersion;
  std::string revision_id;

  friend bool operator==(const RemoteHead&, const RemoteHead&) = default;
};

const json::RecordFields<RemoteHead>& json_record_fields(const RemoteHead*);

// A head that names `revision_id`, in the current format.
RemoteHead head_for(std::string revision_id);

}  // namespace config_sync::engine

namespace config_sync::engine::remote {

// The kinds of ids, as they appear in the unsafe-id text.
inline constexpr std::string_view kKindVault = "vault";
inline constexpr std::string_view kKindObject = "object";
inline constexpr std::string_view kKindRevision = "revision";
inline constexpr std::string_view kKindDevice = "device";

inline constexpr size_t kMaxIdBytes = 128;

// Limits of one revision, the same on upload and on download.
inline constexpr size_t kMaxManifestEntities = 4096;
inline constexpr size_t kMaxRevisionResources = 4096;
inline constexpr size_t kMaxEntityIdBytes = 256;
inline constexpr size_t kMaxLabelBytes = 512;
inline constexpr size_t kMaxPayloadBytes = 524'288;     // compact JSON of one payload
inline constexpr size_t kMaxResourceBytes = 2'097'152;  // one resource, decrypted

// Sealing purposes.
inline constexpr std::string_view kPurposeHead = "head";
std::string resource_purpose(std::string_view object_id);        // "resource/" + id
std::string manifest_purpose(std::string_view revision_id);      // "manifest/" + id
std::string append_head_purpose(std::string_view device_id);     // "append-head/" + id

// The remote id rule (above); `kind` names the id in the failure text.
Status validate_remote_id(std::string_view id, std::string_view kind);

// "vault/" + vault id + "/" + `name` without its leading slashes. No validation: callers
// validate the vault id first.
std::string remote_path(const StoredConfig& config, std::string_view name);

// Validate the vault id, then the given id, then give the path of the file.
Result<std::string> object_path(const StoredConfig& config, std::string_view object_id);
Result<std::string> revision_path(const StoredConfig& config, std::string_view revision_id);
Result<std::string> compatibility_head_path(const StoredConfig& config,
                                            std::string_view device_id);
// The strict head, after the vault id was validated.
Result<std::string> head_path(const StoredConfig& config);

// Compact JSON bytes in each record's own field order. The writers cannot fail.
std::string serialize_json(const RemoteHead& head);
std::string serialize_json(const domains::RevisionManifest& manifest);

// Reads head JSON (strict reader texts; no format or version check).
Result<RemoteHead> read_head_json(std::string_view text);

// True when the head has the supported format ("velt-config-sync", exactly) and version (1).
bool head_is_supported(const RemoteHead& head);

}  // namespace config_sync::engine::remote
