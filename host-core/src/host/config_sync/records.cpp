#include "config_sync/records.h"

#include <algorithm>

namespace config_sync::domains {
namespace {

// A list that may be left out (or given as null) and then reads as empty.
template <class T>
json::Field<T> optional_list(std::string_view key, std::vector<std::string> T::*member) {
  return json::custom<T>(key, json::Presence::kOptional, [member](json::Input& in, T& rec) {
    return json::ValueReader<std::vector<std::string>>::read(in, rec.*member);
  });
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

bool entity_key_less(const PortableEntity& a, const PortableEntity& b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  if (int c = a.domain.compare(b.domain); c != 0) return c < 0;
  return a.entity_id.compare(b.entity_id) < 0;
}

void sort_by_entity_key(std::vector<PortableEntity>& entities) {
  std::stable_sort(entities.begin(), entities.end(), entity_key_less);
}

const json::RecordFields<PortableEntity>& json_record_fields(const PortableEntity*) {
  static const json::RecordFields<PortableEntity> record_fields(
      "PortableEntity", {json::required("domain", &PortableEntity::domain),
                         json::required("entityId", &PortableEntity::entity_id),
                         json::required("label", &PortableEntity::label),
                         json::required("deleted", &PortableEntity::deleted),
                         json::required("requiresApproval", &PortableEntity::requires_approval),
                         json::required("secretBearing", &PortableEntity::secret_bearing),
                         json::required("mappingRequired", &PortableEntity::mapping_required),
                         json::required("digest", &PortableEntity::digest),
                         json::required("payload", &PortableEntity::payload),
                         optional_list("resourceIds", &PortableEntity::resource_ids)});
  return record_fields;
}

const json::RecordFields<RevisionManifest>& json_record_fields(const RevisionManifest*) {
  static const json::RecordFields<RevisionManifest> record_fields(
      "RevisionManifest", {json::required("format", &RevisionManifest::format),
                           json::required("version", &RevisionManifest::version),
                           json::required("revisionId", &RevisionManifest::revision_id),
                           optional_list("parents", &RevisionManifest::parents),
                           json::required("createdAt", &RevisionManifest::created_at),
                           json::required("entities", &RevisionManifest::entities),
                           json::required("resourceIds", &RevisionManifest::resource_ids)});
  return record_fields;
}

const json::RecordFields<LocalSnapshot>& json_record_fields(const LocalSnapshot*) {
  static const json::RecordFields<LocalSnapshot> record_fields(
      "LocalSnapshot", {json::required("manifest", &LocalSnapshot::manifest),
                        json::required("resources", &LocalSnapshot::resources)});
  return record_fields;
}

void write_json(json::Writer& w, const PortableEntity& e) {
  w.begin_object()
      .field("domain", e.domain)
      .field("entityId", e.entity_id)
      .field("label", e.label)
      .field("deleted", e.deleted)
      .field("requiresApproval", e.requires_approval)
      .field("secretBearing", e.secret_bearing)
      .field("mappingRequired", e.mapping_required)
      .field("digest", e.digest)
      .field("payload", e.payload)
      .key("resourceIds");
  write_strings(w, e.resource_ids);
  w.end_object();
}

void write_json(json::Writer& w, const RevisionManifest& m) {
  w.begin_object()
      .field("format", m.format)
      .field("version", m.version)
      .field("revisionId", m.revision_id)
      .key("parents");
  write_strings(w, m.parents);
  w.field("createdAt", m.created_at).key("entities").begin_array();
  for (const auto& e : m.entities) write_json(w, e);
  w.end_array().key("resourceIds");
  write_strings(w, m.resource_ids);
  w.end_object();
}

void write_json(json::Writer& w, const LocalSnapshot& s) {
  w.begin_object().key("manifest");
  write_json(w, s.manifest);
  w.key("resources").begin_object();
  for (const auto& [id, bytes] : s.resources) {
    w.key(id).byte_array(bytes);
  }
  w.end_object().end_object();
}

std::string to_json_text(const PortableEntity& e) {
  std::string out;
  json::Writer w(out);
  write_json(w, e);
  return out;
}

std::string to_json_text(const RevisionManifest& m) {
  std::string out;
  json::Writer w(out);
  write_json(w, m);
  return out;
}

std::string to_json_text(const LocalSnapshot& s) {
  std::string out;
  json::Writer w(out);
  write_json(w, s);
  return out;
}

Result<PortableEntity> read_entity(std::string_view text) {
  return json::read_record<PortableEntity>(text);
}

Result<RevisionManifest> read_manifest(std::string_view text) {
  return json::read_record<RevisionManifest>(text);
}

Result<LocalSnapshot> read_snapshot(std::string_view text) {
  return json::read_record<LocalSnapshot>(text);
}

}  // namespace config_sync::domains
