#include "config_sync/merge.h"

#include <algorithm>
#include <array>
#include <set>

namespace config_sync::merge {
namespace {

using Key = std::pair<std::string_view, std::string_view>;  // (domain, entity id), byte order

constexpr std::string_view kRemoteStateMissing =
    "remote merge state missing (the remote revision lost an item changed on this device); "
    "restore a revision from the sync history, or disconnect sync and set it up again";
constexpr std::string_view kLocalStateMissing =
    "local merge state missing (a revision lost an item another device changed); "
    "restore a revision from the sync history, or disconnect sync and set it up again";

Key key_of(const PortableEntity& e) { return {e.domain, e.entity_id}; }

// A tombstone standing for `e`: its identity, label, digest, payload and flags, no resources.
PortableEntity tombstone_of(const PortableEntity& e, bool requires_approval) {
  PortableEntity t;
  t.domain = e.domain;
  t.entity_id = e.entity_id;
  t.label = e.label;
  t.deleted = true;
  t.requires_approval = requires_approval;
  t.secret_bearing = e.secret_bearing;
  t.mapping_required = e.mapping_required;
  t.digest = e.digest;
  t.payload = e.payload;
  return t;
}

// Collects the merged list. Past the entity limit it stops copying but keeps counting, so the
// pass still reports a broken manifest (which ends the merge first) before the limit.
class Merger {
 public:
  // A key gives at most as many entities as it has versions, so `versions` bounds the output.
  explicit Merger(size_t versions) {
    out_.entities.reserve(std::min(versions, domains::kMaxEntities));
  }

  void add(const PortableEntity& e) {
    if (++count_ <= domains::kMaxEntities) out_.entities.push_back(e);
  }

  void add(PortableEntity&& e) {
    if (++count_ <= domains::kMaxEntities) out_.entities.push_back(std::move(e));
  }

  void conflict(const PortableEntity* b, const PortableEntity& l, const PortableEntity& r,
                std::string_view reason) {
    out_.conflicts.push_back({.domain = l.domain,
                              .entity_id = l.entity_id,
                              .label = b ? b->label : l.label,
                              .local_digest = l.digest,
                              .remote_digest = r.digest,
                              .reason = std::string(reason)});
    if (count_ + 2 > domains::kMaxEntities) {
      count_ += 2;
      return;
    }
    auto [lc, rc] = choose_conflict(l, r);
    add(std::move(lc));
    add(std::move(rc));
  }

  Result<MergeResult> finish() {
    if (count_ > domains::kMaxEntities) {
      return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "revision contains too many entities");
    }
    domains::sort_by_entity_key(out_.entities);
    return std::move(out_);
  }

 private:
  size_t count_ = 0;
  MergeResult out_;
};

// One key's versions decided into the merged list. Fails only when a manifest dropped a base
// entity that the other side changed.
Status merge_key(Merger& m, const PortableEntity* b, const PortableEntity* l,
                 const PortableEntity* r) {
  if (b && l && r) {
    if (l->digest == r->digest) {
      // Equal digests but one side a tombstone: keep the side that acted since the base, so a
      // deletion (or a re-creation) is not undone by the side that did nothing.
      m.add(l->deleted != r->deleted && r->deleted != b->deleted ? *r : *l);
    } else if (l->domain == "application") {
      if (auto merged = merge_application_fields(*b, *l, *r)) {
        m.add(std::move(*merged));
      } else {
        m.conflict(b, *l, *r, kReasonApplicationField);
      }
    } else if (l->digest == b->digest) {
      m.add(*r);
    } else if (r->digest == b->digest) {
      m.add(*l);
    } else {
      m.conflict(b, *l, *r, l->deleted || r->deleted ? kReasonDeleteVersusEdit : kReasonSameUnit);
    }
    return {};
  }
  if (b && l) {
    if (l->digest != b->digest) return fail("CONFIG_SYNC_REMOTE", kRemoteStateMissing);
    return {};  // unchanged here, gone there: the key leaves the revision
  }
  if (b && r) {
    if (r->digest != b->digest) return fail("CONFIG_SYNC_REMOTE", kLocalStateMissing);
    return {};
  }
  if (b) {
    m.add(tombstone_of(*b, false));  // deleted on both sides
    return {};
  }
  if (l && r) {
    if (l->digest == r->digest) {
      m.add(*l);
      return {};
    }
    if (l->domain == "application" && l->payload.is_object() && l->payload.empty()) {
      // A fresh device with no settings of its own takes the remote ones: merged against a base
      // of {}, which is l itself here.
      if (auto merged = merge_application_fields(*l, *l, *r)) {
        m.add(std::move(*merged));
        return {};
      }
    }
    m.conflict(nullptr, *l, *r, kReasonIndependentInitial);
    return {};
  }
  if (l) m.add(*l);
  if (r) m.add(*r);
  return {};
}

}  // namespace

void snapshot_with_tombstones(const RevisionManifest* base, RevisionManifest& local,
                              const domains::CategorySelection& selection) {
  if (!base) return;
  std::set<Key> present;
  for (const auto& e : local.entities) present.insert(key_of(e));
  std::vector<PortableEntity> added;
  for (const auto& b : base->entities) {
    if (present.contains(key_of(b))) continue;
    if (b.deleted || !selection.is_selected(b.domain)) {
      added.push_back(b);
    } else {
      added.push_back(tombstone_of(b, b.requires_approval));
    }
  }
  // `present` views strings of `local`, so append only after the lookups are done.
  for (auto& e : added) local.entities.push_back(std::move(e));
  domains::sort_by_entity_key(local.entities);
}

Result<MergeResult> three_way(const RevisionManifest* base, const RevisionManifest& local,
                              const RevisionManifest* remote) {
  // Every entity of the three sides, stably sorted by key: within one key the base entries come
  // first, then the local, then the remote ones, each in manifest order, so a later duplicate
  // replaces an earlier one as the versions of a key are picked up.
  struct Slot {
    Key key;
    size_t side;
    const PortableEntity* entity;
  };
  std::vector<Slot> slots;
  const std::array<const RevisionManifest*, 3> sides = {base, &local, remote};
  slots.reserve((base ? base->entities.size() : 0) + local.entities.size() +
                (remote ? remote->entities.size() : 0));
  for (size_t side = 0; side < sides.size(); ++side) {
    if (!sides[side]) continue;
    for (const auto& e : sides[side]->entities) slots.push_back({key_of(e), side, &e});
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return a.key < b.key; });
  Merger m(slots.size());
  for (size_t i = 0; i < slots.size();) {
    std::array<const PortableEntity*, 3> v{};
    const Key key = slots[i].key;
    for (; i < slots.size() && slots[i].key == key; ++i) v[slots[i].side] = slots[i].entity;
    TRY(merge_key(m, v[0], v[1], v[2]));
  }
  return m.finish();
}

std::pair<PortableEntity, PortableEntity> choose_conflict(const PortableEntity& local,
                                                          const PortableEntity& remote) {
  std::pair<PortableEntity, PortableEntity> out{local, remote};
  out.first.entity_id += ":local";
  out.first.label += " (local)";
  out.second.entity_id += ":remote";
  out.second.label += " (remote)";
  return out;
}

void write_json(json::Writer& w, const MergeConflict& c) {
  w.begin_object()
      .field("domain", c.domain)
      .field("entityId", c.entity_id)
      .field("label", c.label)
      .field("localDigest", c.local_digest)
      .field("remoteDigest", c.remote_digest)
      .field("reason", c.reason)
      .end_object();
}

std::string to_json_text(const MergeConflict& c) {
  std::string out;
  json::Writer w(out);
  write_json(w, c);
  return out;
}

Result<MergeConflict> read_conflict(std::string_view text) {
  return json::read_record<MergeConflict>(text);
}

const json::RecordFields<MergeConflict>& json_record_fields(const MergeConflict*) {
  static const json::RecordFields<MergeConflict> record_fields(
      "MergeConflict", {json::required("domain", &MergeConflict::domain),
                        json::required("entityId", &MergeConflict::entity_id),
                        json::required("label", &MergeConflict::label),
                        json::required("localDigest", &MergeConflict::local_digest),
                        json::required("remoteDigest", &MergeConflict::remote_digest),
                        json::required("reason", &MergeConflict::reason)});
  return record_fields;
}

}  // namespace config_sync::merge
