// Three-way merge of revision manifests: what the next revision holds when this device and the
// remote have both moved on from the last revision they shared (the base).
//
// The merge unit is the whole entity, keyed by (domain, entity id) compared byte-wise; two
// versions are the same exactly when their digests are equal. A manifest that lists a key twice
// counts its later entry. Only the entity lists take part; every other manifest field is
// ignored. The application entity (domain "application") is merged key by key inside its
// payload instead (merge_application_fields).
//
// Per key, with b, l, r the base, local and remote versions:
//   b l r, l == r                      l; but when l and r differ in `deleted`, the one whose
//                                      `deleted` differs from b's (the side that deleted or
//                                      re-created the item), so a deletion is not undone
//   b l r, l != r, "application"       key-by-key merge, else conflict
//                                      "same-application-field-changed-on-both-devices"
//   b l r, l == b                      r
//   b l r, r == b                      l
//   b l r, all differ                  conflict "delete-versus-edit" (l or r a tombstone) or
//                                      "same-merge-unit-changed-on-both-devices"
//   b l -, l == b / l != b             nothing / error "remote merge state missing"
//   b - r, r == b / r != b             nothing / error "local merge state missing"
//   b - -                              tombstone of b, `requiresApproval` false
//   - l r, l == r                      l
//   - l r, l != r                      application entity with payload {} locally: key-by-key
//                                      merge against a base of {}; otherwise, or if that fails,
//                                      conflict "independent-initial-identities"
//   - l - / - - r                      l / r
// A tombstone keeps the digest of what it deletes, so an unchanged side's tombstone compares
// equal to the base: an edit on the other side wins over a deletion without a conflict.
//
// A conflict records one MergeConflict and keeps both versions: l as "<id>:local" labelled
// "<label> (local)" and r as "<id>:remote" labelled "<label> (remote)", digests unchanged.
// The merged list is sorted by entity key; more than 4096 entities (conflict copies counted)
// fail with "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities". The two
// "merge state missing" errors (CONFIG_SYNC_REMOTE, with what the user can do: restore a
// revision of the history, or set sync up again) mean a manifest dropped a base entity instead
// of keeping it live or as a tombstone, which no revision this host writes does.
//
// MergeConflict JSON (compact, keys in this order, all required when read):
//   {"domain","entityId","label","localDigest","remoteDigest","reason"}
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/records.h"
#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::merge {

using domains::PortableEntity;
using domains::RevisionManifest;

inline constexpr std::string_view kReasonIndependentInitial = "independent-initial-identities";
inline constexpr std::string_view kReasonApplicationField =
    "same-application-field-changed-on-both-devices";
inline constexpr std::string_view kReasonSameUnit = "same-merge-unit-changed-on-both-devices";
inline constexpr std::string_view kReasonDeleteVersusEdit = "delete-versus-edit";

struct MergeConflict {
  std::string domain;
  std::string entity_id;  // the plain id, without ":local" / ":remote"
  std::string label;      // the base's label when there is a base version, else the local one's
  std::string local_digest;
  std::string remote_digest;
  std::string reason;

  friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
};

struct MergeResult {
  std::vector<PortableEntity> entities;  // sorted by entity key
  std::vector<MergeConflict> conflicts;  // ascending key order
};

// Adds to `local` a tombstone for every base entity whose key `local` no longer holds, when
// its domain is selected (a deselected category sends no tombstones: its base entity is
// carried over unchanged, as is a base entity that is already a tombstone); then sorts `local`
// by entity key (stable). No base: nothing happens.
void snapshot_with_tombstones(const RevisionManifest* base, RevisionManifest& local,
                              const domains::CategorySelection& selection);

// `base` and `remote` may be null (none).
Result<MergeResult> three_way(const RevisionManifest* base, const RevisionManifest& local,
                              const RevisionManifest* remote);

// Key-by-key merge of the application entity's payload (top-level keys; values compared by
// their canonical text, so 1 and 1.0 differ). None when any of the three is a tombstone or
// has a payload that is not an object, or when a key changed differently on both sides. The
// result is l with the merged payload and its digest recomputed.
std::optional<PortableEntity> merge_application_fields(const PortableEntity& base,
                                                       const PortableEntity& local,
                                                       const PortableEntity& remote);

// The two side-by-side copies of a conflict: (local copy, remote copy).
std::pair<PortableEntity, PortableEntity> choose_conflict(const PortableEntity& local,
                                                          const PortableEntity& remote);

void write_json(json::Writer& w, const MergeConflict& c);
std::string to_json_text(const MergeConflict& c);
Result<MergeConflict> read_conflict(std::string_view text);
const json::RecordFields<MergeConflict>& json_record_fields(const MergeConflict*);

}  // namespace config_sync::merge
