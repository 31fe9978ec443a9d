// The records of the local sync state: the pending bundle (a merged result that waits for the
// user's approval or for its apply), the approvals inside it, and the recovery point taken
// before a restore. They live only on this device, sealed in the files of local_state.h.
//
// JSON form (compact, keys in exactly this order; written directly, not as generic values):
//   PendingApproval  {"approvalId","entity","reason","approved"}
//   PendingBundle    {"manifest","localBefore","resources","approvals","conflicts",
//                     "journalState","remoteRevisionId"}
//   RecoveryPoint    {"format","version","createdAt","base","snapshot"}
// `localBefore` and `base` are written as null when absent. Resources are an object keyed by
// object id in ascending byte order, each value an array of the byte values 0..255.
//
// Reading goes through the strict record reader: unknown keys skipped, a key given twice and a
// missing required key fail, nothing but white space after the record. Required: approvalId,
// entity, reason; manifest, approvals, remoteRevisionId; format, version, createdAt, snapshot.
// When missing: approved reads false, localBefore and base none (null too), resources and
// conflicts empty, journalState "staged". Format and version of a recovery point are read but
// not checked.
//
// Records are plain values; copying one copies every field deeply. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/merge.h"
#include "config_sync/records.h"
#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::engine {

// Why an approval waits.
inline constexpr std::string_view kReasonConflict = "conflict";
inline constexpr std::string_view kReasonNewDevice = "newDevice";
inline constexpr std::string_view kReasonMapping = "mapping";
inline constexpr std::string_view kReasonDependency = "dependency";
inline constexpr std::string_view kReasonSecurityChange = "securityChange";

// Journal states of a bundle: waiting, or its apply has begun (and must be finished again when
// the host finds it so).
inline constexpr std::string_view kJournalStaged = "staged";
inline constexpr std::string_view kJournalApplying = "applying";

inline constexpr std::string_view kRecoveryFormat = "velt-config-recovery";
inline constexpr uint32_t kRecoveryVersion = 1;

struct PendingApproval {
  std::string approval_id;  // UUID version 4, lower-case
  domains::PortableEntity entity;
  std::string reason;
  bool approved = false;

  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

struct PendingBundle {
  domains::RevisionManifest manifest;
  std::optional<domains::RevisionManifest> local_before;
  std::map<std::string, std::vector<uint8_t>> resources;  // object id -> bytes
  std::vector<PendingApproval> approvals;
  std::vector<merge::MergeConflict> conflicts;
  std::string journal_state{kJournalStaged};
  std::string remote_revision_id;

  friend bool operator==(const PendingBundle&, const PendingBundle&) = default;
};

struct RecoveryPoint {
  std::string format{kRecoveryFormat};
  uint32_t version = kRecoveryVersion;
  std::string created_at;  // RFC 3339, "+00:00"
  std::optional<domains::RevisionManifest> base;
  domains::LocalSnapshot snapshot;

  friend bool operator==(const RecoveryPoint&, const RecoveryPoint&) = default;
};

// A pending bundle read without its resource bytes (the member stays empty), for readers that
// look only at its manifest, approvals and conflicts: the resources, most of a large bundle's
// text, are then only checked to be well-formed JSON instead of decoded byte by byte.
struct PendingBundleWithoutResources : PendingBundle {};

// The journal state a bundle reads with when its file names none.
std::string default_journal_state();

void write_json(json::Writer& w, const PendingApproval& a);
void write_json(json::Writer& w, const PendingBundle& b);
void write_json(json::Writer& w, const RecoveryPoint& r);

std::string to_json_text(const PendingApproval& a);
std::string to_json_text(const PendingBundle& b);

// The text of `b` with "resources" written as an empty object: all a reader that skips the
// resources (PendingBundleWithoutResources) takes from the full text, and reads from it the same.
std::string to_json_text_without_resources(const PendingBundle& b);

// That text, and the offset of the empty resources object "{}" in it: the full text is the
// outline with the resources written in that object's place. Lets a writer measure a large
// bundle and write it out without writing the rest of it twice.
struct BundleOutline {
  std::string text;
  size_t resources_at = 0;
};
BundleOutline outline_of(const PendingBundle& b);
// A bundle's fields but its resources, by address: what an outline is written from, for a writer
// that makes a bundle's outline from parts kept in different places without copying them. Every
// pointer is set and stays valid while the view is used.
struct BundleView {
  const domains::RevisionManifest* manifest;
  const std::optional<domains::RevisionManifest>* local_before;
  const std::vector<PendingApproval>* approvals;
  const std::vector<merge::MergeConflict>* conflicts;
  std::string_view journal_state;
  std::string_view remote_revision_id;
};
BundleView view_of(const PendingBundle& b);
BundleOutline outline_of(const BundleView& b);
// The outline of `b` as stored again "staged" after an apply that leaves `approvals` waiting: `b`
// with those approvals and journal state "staged", written without copying `b`.
BundleOutline staged_outline_of(const PendingBundle& b,
                                const std::vector<PendingApproval>& approvals);
// The full text of the bundle `outline` was made of, with these resources (its own): the same
// bytes as to_json_text, in a buffer sized once.
std::string to_json_text(const BundleOutline& outline,
                         const std::map<std::string, std::vector<uint8_t>>& resources);
// The bytes `resources` add to that text when written in full: to_json_text(b).size() is
// to_json_text_without_resources(b).size() + resources_json_size(b.resources).
size_t resources_json_size(const std::map<std::string, std::vector<uint8_t>>& resources);
// to_json_text(b).size(), without writing the resources out.
size_t json_text_size(const PendingBundle& b);
std::string to_json_text(const RecoveryPoint& r);

const json::RecordFields<PendingApproval>& json_record_fields(const PendingApproval*);
const json::RecordFields<PendingBundle>& json_record_fields(const PendingBundle*);
const json::RecordFields<RecoveryPoint>& json_record_fields(const RecoveryPoint*);
const json::RecordFields<PendingBundleWithoutResources>& json_record_fields(
    const PendingBundleWithoutResources*);

}  // namespace config_sync::engine
