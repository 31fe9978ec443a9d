// The remote versions this device's apply stored in a changed form, so that an item the user has
// not touched since is not sent back to the other devices as a change of this one.
//
// An apply does not always store an entity as it came: an MCP server whose environment and
// headers did not travel is stored switched off and without them, a provider whose key did not
// travel is stored switched off and without a key. Captured afterwards, such an item reads with
// another digest than the version applied (no `envKeys`, not secret-bearing, ...), which the
// three-way merge would take for an edit made here and publish: the device the item came from
// would then be asked to switch off its own server and take a copy without its secrets.
//
// So for every entity an apply writes, the apply remembers the version it applied (as the base
// holds it: conflict suffix cut) together with the digest of this device's capture of that item
// right after the apply, when the two differ. A capture for the engine then presents an item
// whose digest is still the remembered one as the remembered version: the merge sees it
// unchanged since the base and nothing goes out. Any real edit here changes the local digest,
// and the item travels as captured. The same holds for every domain whose apply changes what it
// stores; domains whose items come back as they went remember nothing.
//
// An entry lasts while the base still holds its version: an apply drops the entries of the
// items it writes (replacing them when the new write changes its item too) and every entry whose
// version the new base no longer holds (an edit made here and published, a deletion, a newer
// remote version). An item is presented as remembered only when its resource ids (as a set) are
// the remembered version's too, so the snapshot's resources and resource list stay as captured.
//
// JSON form (compact, keys in exactly this order; written directly):
//   AppliedVersion   {"localDigest","entity"}
//   AppliedVersions  {"entries"}
// Every key is required. Entries are written sorted by entity key, one per key; a reader sorts
// them again and keeps the last of a key.
//
// Pure functions, no storage and no lock; the file that keeps the entries is local_state.h's
// applied.bin.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_sync/engine/approvals.h"
#include "config_sync/records.h"
#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::engine {

struct AppliedVersion {
  std::string local_digest;        // this device's capture of the item right after the apply
  domains::PortableEntity entity;  // the version applied, as the base holds it

  friend bool operator==(const AppliedVersion&, const AppliedVersion&) = default;
};

struct AppliedVersions {
  std::vector<AppliedVersion> entries;  // sorted by entity key, one per key

  friend bool operator==(const AppliedVersions&, const AppliedVersions&) = default;
};

// Sorts the entries by entity key, keeping the last of each key (for what a reader got).
void normalise(AppliedVersions& applied);

// The version of `local` to present: the remembered one when `local` is live and reads exactly
// as the apply left it (the remembered local digest, the same resource ids), else `local`.
const domains::PortableEntity& presented(const domains::PortableEntity& local,
                                         const AppliedVersions& applied);

// Every entity of `snapshot` replaced by presented(); order, resource list and resources stay.
void present_as_applied(domains::LocalSnapshot& snapshot, const AppliedVersions& applied);

// The entries after an apply: those of `before` whose version `new_base` still holds under their
// key, but none for the keys in `written` (entity keys with the conflict suffix cut); then, for
// each written key whose live version `new_base` holds and which `after` (this device captured
// after the writes, as read, or none when that capture failed) holds in another version with the
// same resource ids, an entry of the two.
AppliedVersions remember_applied(const AppliedVersions& before, const std::set<EntityKey>& written,
                                 const domains::RevisionManifest& new_base,
                                 const domains::RevisionManifest* after);

void write_json(json::Writer& w, const AppliedVersion& v);
void write_json(json::Writer& w, const AppliedVersions& v);
std::string to_json_text(const AppliedVersions& v);

const json::RecordFields<AppliedVersion>& json_record_fields(const AppliedVersion*);
const json::RecordFields<AppliedVersions>& json_record_fields(const AppliedVersions*);

}  // namespace config_sync::engine
