// The portable records of configuration sync: one synchronisable item (`PortableEntity`), one
// immutable revision of the whole synchronisable configuration (`RevisionManifest`) and the
// result of reading the local configuration (`LocalSnapshot`), with their JSON forms.
//
// JSON form (these bytes go to the server inside sealed objects and into the local state files,
// so other devices read them):
//
//   PortableEntity   {"domain","entityId","label","deleted","requiresApproval","secretBearing",
//                     "mappingRequired","digest","payload","resourceIds"}
//   RevisionManifest {"format","version","revisionId","parents","createdAt","entities",
//                     "resourceIds"}
//   LocalSnapshot    {"manifest","resources"}
//
// Writers emit compact JSON with the keys in exactly the orders above; the payload is a
// generic value and goes out with its keys in ascending byte order. Snapshot resources are
// written as an object keyed by resource id (ascending byte order) whose values are arrays of
// the byte values 0..255.
//
// Readers go through the strict record reader: unknown keys are skipped, a key given twice and
// a missing required key fail, nothing but white space may follow the value, and containers
// nest at most 127 levels (the outermost counts as one). Every key is required except
// `resourceIds` of an entity and `parents` of a manifest (absent or null: empty). A manifest's
// `resourceIds` is required. Readers check types only: domains, id lengths, the sort order of
// entities and the resource-id invariant are the engine's checks, not the reader's.
//
// Records are plain values; copying one copies every field deeply. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::domains {

inline constexpr std::string_view kManifestFormat = "velt-config-revision";
inline constexpr uint32_t kManifestVersion = 1;

// A revision that crosses devices holds at most this many entities (and resource ids).
inline constexpr size_t kMaxEntities = 4096;

struct PortableEntity {
  std::string domain;
  std::string entity_id;
  std::string label;
  bool deleted = false;  // a tombstone: keeps the payload and digest of what it deletes
  bool requires_approval = false;
  bool secret_bearing = false;
  bool mapping_required = false;
  std::string digest;  // 64 lower-case hex digits (see digest.h)
  json::Value payload;
  std::vector<std::string> resource_ids;

  friend bool operator==(const PortableEntity&, const PortableEntity&) = default;
};

struct RevisionManifest {
  std::string format{kManifestFormat};
  uint32_t version = kManifestVersion;
  std::string revision_id;
  std::vector<std::string> parents;
  std::string created_at;                 // RFC 3339, UTC, written with "+00:00"
  std::vector<PortableEntity> entities;   // sorted by entity key
  std::vector<std::string> resource_ids;  // ascending byte order, each once

  friend bool operator==(const RevisionManifest&, const RevisionManifest&) = default;
};

struct LocalSnapshot {
  RevisionManifest manifest;
  std::map<std::string, std::vector<uint8_t>> resources;  // resource id -> bytes

  friend bool operator==(const LocalSnapshot&, const LocalSnapshot&) = default;
};

// Entity key order: domain, then entity id, each compared byte-wise (as unsigned bytes).
bool entity_key_less(const PortableEntity& a, const PortableEntity& b);
// Sorts by entity key, keeping the relative order of equal keys.
void sort_by_entity_key(std::vector<PortableEntity>& entities);

// Writers: compact JSON in declared key order, appended to a writer that may be in the middle
// of an enclosing record.
void write_json(json::Writer& w, const PortableEntity& e);
void write_json(json::Writer& w, const RevisionManifest& m);
void write_json(json::Writer& w, const LocalSnapshot& s);

std::string to_json_text(const PortableEntity& e);
std::string to_json_text(const RevisionManifest& m);
std::string to_json_text(const LocalSnapshot& s);

// Readers; failures carry the strict reader's texts (with " at line L column C").
Result<PortableEntity> read_entity(std::string_view text);
Result<RevisionManifest> read_manifest(std::string_view text);
Result<LocalSnapshot> read_snapshot(std::string_view text);

// Record field lists, so that enclosing records (pending bundles, conflicts) can nest these.
const json::RecordFields<PortableEntity>& json_record_fields(const PortableEntity*);
const json::RecordFields<RevisionManifest>& json_record_fields(const RevisionManifest*);
const json::RecordFields<LocalSnapshot>& json_record_fields(const LocalSnapshot*);

}  // namespace config_sync::domains
