#include "config_sync/engine/applied_versions.h"

#include <algorithm>
#include <map>

namespace config_sync::engine {
namespace {

EntityKey key_of(const domains::PortableEntity& e) { return {e.domain, e.entity_id}; }

bool key_less(const AppliedVersion& a, const AppliedVersion& b) {
  return domains::entity_key_less(a.entity, b.entity);
}

const AppliedVersion* find(const AppliedVersions& applied, const domains::PortableEntity& e) {
  auto it = std::lower_bound(applied.entries.begin(), applied.entries.end(), e,
                             [](const AppliedVersion& v, const domains::PortableEntity& k) {
                               return domains::entity_key_less(v.entity, k);
                             });
  if (it == applied.entries.end() || key_of(it->entity) != key_of(e)) return nullptr;
  return &*it;
}

std::set<std::string> id_set(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// The live versions of `m` by entity key (of entities sharing a key the later), pointing into it.
std::map<EntityKey, const domains::PortableEntity*> live_versions(
    const domains::RevisionManifest& m) {
  std::map<EntityKey, const domains::PortableEntity*> out;
  for (const auto& e : m.entities) out.insert_or_assign(key_of(e), &e);
  std::erase_if(out, [](const auto& kv) { return kv.second->deleted; });
  return out;
}

const domains::PortableEntity* at(const std::map<EntityKey, const domains::PortableEntity*>& m,
                                  const EntityKey& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

void normalise(AppliedVersions& applied) {
  auto& v = applied.entries;
  std::stable_sort(v.begin(), v.end(), key_less);
  // Of equal keys the last read wins: keep each run's last element.
  std::vector<AppliedVersion> kept;
  kept.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && key_of(v[i].entity) == key_of(v[i + 1].entity)) continue;
    kept.push_back(std::move(v[i]));
  }
  v = std::move(kept);
}

const domains::PortableEntity& presented(const domains::PortableEntity& local,
                                         const AppliedVersions& applied) {
  if (local.deleted || applied.entries.empty()) return local;
  const AppliedVersion* v = find(applied, local);
  if (!v || v->local_digest != local.digest) return local;
  if (id_set(v->entity.resource_ids) != id_set(local.resource_ids)) return local;
  return v->entity;
}

void present_as_applied(domains::LocalSnapshot& snapshot, const AppliedVersions& applied) {
  if (applied.entries.empty()) return;
  for (auto& e : snapshot.manifest.entities) {
    const domains::PortableEntity& shown = presented(e, applied);
    if (&shown != &e) e = shown;
  }
}

AppliedVersions remember_applied(const AppliedVersions& before, const std::set<EntityKey>& written,
                                 const domains::RevisionManifest& new_base,
                                 const domains::RevisionManifest* after) {
  const auto base = live_versions(new_base);
  AppliedVersions out;
  for (const auto& v : before.entries) {
    const EntityKey k = key_of(v.entity);
    if (written.contains(k)) continue;
    const domains::PortableEntity* held = at(base, k);
    if (held && same_version(*held, v.entity)) out.entries.push_back(v);
  }
  if (after && !written.empty()) {
    const auto captured = live_versions(*after);
    for (const auto& k : written) {
      const domains::PortableEntity* applied = at(base, k);
      const domains::PortableEntity* local = applied ? at(captured, k) : nullptr;
      if (!local || same_version(*local, *applied)) continue;
      if (id_set(local->resource_ids) != id_set(applied->resource_ids)) continue;
      out.entries.push_back({local->digest, *applied});
    }
  }
  normalise(out);
  return out;
}

void write_json(json::Writer& w, const AppliedVersion& v) {
  w.begin_object().field("localDigest", v.local_digest).key("entity");
  domains::write_json(w, v.entity);
  w.end_object();
}

void write_json(json::Writer& w, const AppliedVersions& v) {
  w.begin_object().key("entries").begin_array();
  for (const auto& e : v.entries) write_json(w, e);
  w.end_array().end_object();
}

std::string to_json_text(const AppliedVersions& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

const json::RecordFields<AppliedVersion>& json_record_fields(const AppliedVersion*) {
  static const json::RecordFields<AppliedVersion> record_fields(
      "AppliedVersion", {json::required("localDigest", &AppliedVersion::local_digest),
                         json::required("entity", &AppliedVersion::entity)});
  return record_fields;
}

const json::RecordFields<AppliedVersions>& json_record_fields(const AppliedVersions*) {
  static const json::RecordFields<AppliedVersions> record_fields(
      "AppliedVersions", {json::required("entries", &AppliedVersions::entries)});
  return record_fields;
}

}  // namespace config_sync::engine
