#include "config_sync/engine/approvals.h"

#include <algorithm>
#include <set>

#include "config_sync/digest.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::engine {
namespace {

using domains::PortableEntity;
using domains::RevisionManifest;

bool is_conflict_copy(std::string_view id) { return conflict_base_id(id).has_value(); }

// Entity key -> the entity in its manifest (of entities sharing a key the later wins), for
// look-ups that need no copies; valid while the manifest is.
using KeyRef = std::pair<std::string_view, std::string_view>;
using EntityRefs = std::map<KeyRef, const PortableEntity*>;

EntityRefs entity_refs(const RevisionManifest* manifest) {
  EntityRefs out;
  if (!manifest) return out;
  for (const auto& e : manifest->entities) out.insert_or_assign(KeyRef{e.domain, e.entity_id}, &e);
  return out;
}

const PortableEntity* find(const EntityRefs& map, const KeyRef& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

std::string_view reason_for(const PortableEntity& e, bool conflict, bool new_device) {
  if (conflict) return kReasonConflict;
  if (new_device) return kReasonNewDevice;
  if (e.mapping_required) return kReasonMapping;
  if (e.secret_bearing) return kReasonDependency;
  return kReasonSecurityChange;
}

}  // namespace

ManifestMap manifest_map(const RevisionManifest* manifest) {
  ManifestMap out;
  if (!manifest) return out;
  for (const auto& e : manifest->entities) out.insert_or_assign({e.domain, e.entity_id}, e);
  return out;
}

ManifestMap logical_manifest_map(const RevisionManifest* manifest) {
  ManifestMap out;
  if (!manifest) return out;
  for (const auto& e : manifest->entities) out.insert_or_assign(logical_entity_key(e), e);
  return out;
}

EntityKey logical_entity_key(const PortableEntity& entity) {
  auto base = conflict_base_id(entity.entity_id);
  return {entity.domain, base ? std::move(*base) : entity.entity_id};
}

std::optional<std::string> conflict_base_id(std::string_view entity_id) {
  if (entity_id.size() >= 6 && entity_id.ends_with(":local")) {
    return std::string(entity_id.substr(0, entity_id.size() - 6));
  }
  if (entity_id.size() >= 7 && entity_id.ends_with(":remote")) {
    return std::string(entity_id.substr(0, entity_id.size() - 7));
  }
  // The further remote copies of a dispute among three or more versions: ":remote-<n>".
  const size_t dash = entity_id.rfind(":remote-");
  if (dash != std::string_view::npos && dash + 8 < entity_id.size()) {
    const std::string_view n = entity_id.substr(dash + 8);
    if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::string(entity_id.substr(0, dash));
  }
  return std::nullopt;
}

std::string dismissal_key(const PortableEntity& entity) {
  return entity.domain + ":" + entity.entity_id;
}

std::string dismissal_digest(const PortableEntity& entity) {
  if (!entity.deleted) return entity.digest;
  return domains::digest_entity(entity.domain, entity.entity_id, true, entity.requires_approval,
                                entity.secret_bearing, entity.mapping_required, entity.payload,
                                {});
}

bool same_version(const PortableEntity& a, const PortableEntity& b) {
  return a.digest == b.digest && a.deleted == b.deleted;
}

PendingBundle build_pending(const StoredConfig& config, const RevisionManifest* base,
                            const RevisionManifest& local, const RevisionManifest* remote,
                            const merge::MergeResult& merged, const std::string& revision_id,
                            std::map<std::string, std::vector<uint8_t>> resources) {
  const EntityRefs base_map = entity_refs(base);
  const EntityRefs local_map = entity_refs(&local);
  const EntityRefs remote_map = entity_refs(remote);
  const domains::CategorySelection chosen = selection(config);
  std::set<KeyRef> conflict_keys;
  for (const auto& c : merged.conflicts) conflict_keys.insert(KeyRef{c.domain, c.entity_id});

  std::vector<PendingApproval> approvals;
  for (const auto& e : merged.entities) {
    if (!chosen.is_selected(e.domain)) continue;
    const KeyRef key{e.domain, e.entity_id};
    bool remote_changed = false;
    bool new_device = false;
    if (const PortableEntity* r = find(remote_map, key)) {
      const PortableEntity* b = find(base_map, key);
      remote_changed = b == nullptr || !same_version(*b, *r);
      new_device = base == nullptr;
    }
    const PortableEntity* l = find(local_map, key);
    const bool unchanged_here = l != nullptr && same_version(*l, e);
    const bool conflict = is_conflict_copy(e.entity_id) || conflict_keys.contains(key);
    if (unchanged_here || (!conflict && !remote_changed)) continue;
    if (!e.requires_approval && !conflict && !e.mapping_required) continue;
    if (auto d = config.dismissed.find(dismissal_key(e));
        d != config.dismissed.end() && d->second == dismissal_digest(e)) {
      continue;
    }
    approvals.push_back(PendingApproval{.approval_id = text::new_uuid_v4(),
                                        .entity = e,
                                        .reason = std::string(reason_for(e, conflict, new_device)),
                                        .approved = false});
  }

  PendingBundle bundle;
  bundle.manifest.format = std::string(domains::kManifestFormat);
  bundle.manifest.version = domains::kManifestVersion;
  bundle.manifest.revision_id = revision_id;
  bundle.manifest.created_at = db::now_rfc3339_offset();
  bundle.manifest.entities = merged.entities;
  bundle.manifest.resource_ids.reserve(resources.size());
  for (const auto& [id, bytes] : resources) bundle.manifest.resource_ids.push_back(id);
  bundle.local_before = local;
  bundle.resources = std::move(resources);
  bundle.approvals = std::move(approvals);
  bundle.conflicts = merged.conflicts;
  bundle.journal_state = std::string(kJournalStaged);
  bundle.remote_revision_id = revision_id;
  return bundle;
}

bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b,
                              const domains::CategorySelection& selection) {
  const EntityRefs left = entity_refs(a);
  const EntityRefs right = entity_refs(b);
  auto l = left.begin();
  auto r = right.begin();
  // A merge walk over the two sorted maps: the union of keys in ascending order.
  while (l != left.end() || r != right.end()) {
    const bool take_left = r == right.end() || (l != left.end() && l->first <= r->first);
    const KeyRef& key = take_left ? l->first : r->first;
    const bool both = l != left.end() && r != right.end() && l->first == r->first;
    if (selection.is_selected(key.first)) {
      if (!both || !(*l->second == *r->second)) return false;
    }
    if (both) {
      ++l;
      ++r;
    } else if (take_left) {
      ++l;
    } else {
      ++r;
    }
  }
  return true;
}

}  // namespace config_sync::engine
