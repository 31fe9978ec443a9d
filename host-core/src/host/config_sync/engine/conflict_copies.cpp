#include "config_sync/engine/conflict_copies.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/engine/approvals.h"
#include "config_sync/engine/settings_dispute.h"

namespace config_sync::engine {
namespace {

using domains::PortableEntity;
using domains::RevisionManifest;
using Versions = std::vector<PortableEntity>;  // plain versions, none twice (same_version)

constexpr std::string_view kLocalLabel = " (local)";
constexpr std::string_view kRemoteLabel = " (remote)";

// The label without the mark a copy gets: " (local)", " (remote)" or " (remote <n>)".
std::string plain_label(std::string label) {
  if (label.ends_with(kLocalLabel)) return label.substr(0, label.size() - kLocalLabel.size());
  if (label.ends_with(kRemoteLabel)) return label.substr(0, label.size() - kRemoteLabel.size());
  const size_t open = label.rfind(" (remote ");
  if (open != std::string::npos && label.ends_with(")")) {
    const std::string_view n(label.data() + open + 9, label.size() - open - 10);
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return label.substr(0, open);
  }
  return label;
}

// A copy as the apply puts it into the base once it is approved.
PortableEntity as_plain(const PortableEntity& copy, const std::string& plain_id) {
  PortableEntity e = copy;
  e.entity_id = plain_id;
  e.label = plain_label(std::move(e.label));
  e.digest =
      domains::digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval,
                             e.secret_bearing, e.mapping_required, e.payload, e.resource_ids);
  return e;
}

bool holds(const Versions& set, const PortableEntity& v) {
  return std::any_of(set.begin(), set.end(),
                     [&](const PortableEntity& e) { return same_version(e, v); });
}

void add_unique(Versions& set, const PortableEntity& v) {
  if (!holds(set, v)) set.push_back(v);
}

bool same_set(const Versions& a, const Versions& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const PortableEntity& e) { return holds(b, e); });
}

bool digest_less(const PortableEntity& a, const PortableEntity& b) {
  if (a.digest != b.digest) return a.digest < b.digest;
  return a.deleted < b.deleted;
}

// Every logical key of a manifest with its versions: the plain entity (a later duplicate wins),
// else the versions of its copies, in the order of their digests.
std::map<EntityKey, Versions> versions_of(const RevisionManifest* m) {
  std::map<EntityKey, const PortableEntity*> plain;
  std::map<EntityKey, Versions> copies;
  if (m) {
    for (const auto& e : m->entities) {
      if (auto id = conflict_base_id(e.entity_id)) {
        EntityKey k{e.domain, *id};
        add_unique(copies[k], as_plain(e, *id));
      } else {
        plain.insert_or_assign(EntityKey{e.domain, e.entity_id}, &e);
      }
    }
  }
  std::map<EntityKey, Versions> out = std::move(copies);
  for (auto& [k, list] : out) std::sort(list.begin(), list.end(), digest_less);
  for (const auto& [k, e] : plain) out.insert_or_assign(k, Versions{*e});
  return out;
}

const Versions& at(const std::map<EntityKey, Versions>& m, const EntityKey& k) {
  static const Versions kNone;
  auto it = m.find(k);
  return it == m.end() ? kNone : it->second;
}

// Whether this device dismissed `v` as any copy of its key.
bool dismissed_here(const std::map<std::string, std::string>& dismissed, const EntityKey& k,
                    const PortableEntity& v) {
  const std::string prefix = k.first + ":" + k.second + ":";
  for (auto it = dismissed.lower_bound(prefix);
       it != dismissed.end() && it->first.starts_with(prefix); ++it) {
    const std::string id = it->first.substr(k.first.size() + 1);
    if (conflict_base_id(id) != k.second) continue;
    PortableEntity copy = v;
    copy.entity_id = id;
    if (it->second == dismissal_digest(copy)) return true;
  }
  return false;
}

// The versions a disputed key ends with (see the header).
Versions decide(const Versions& b, const Versions& l, const Versions& r) {
  Versions s;
  if (same_set(l, r)) {
    s = l;
  } else if (same_set(l, b)) {
    s = r;
  } else if (same_set(r, b)) {
    s = l;
  } else {
    for (const auto& v : l)
      if (holds(r, v) || !holds(b, v)) add_unique(s, v);
    for (const auto& v : r)
      if (!holds(b, v)) add_unique(s, v);
    if (s.empty()) s = r;
  }
  // A deletion gives way to any live version; of several deletions one is enough.
  if (std::any_of(s.begin(), s.end(), [](const PortableEntity& e) { return !e.deleted; })) {
    std::erase_if(s, [](const PortableEntity& e) { return e.deleted; });
  } else if (s.size() > 1) {
    s.resize(1);
  }
  return s;
}

}  // namespace

std::string copy_suffix(size_t place) {
  if (place == 0) return ":local";
  if (place == 1) return ":remote";
  return ":remote-" + std::to_string(place);
}

Result<merge::MergeResult> merge_with_copies(const RevisionManifest* base,
                                             const RevisionManifest& left,
                                             const RevisionManifest* right,
                                             const MergeView& view) {
  std::set<EntityKey> disputed;
  for (const RevisionManifest* m : {base, &left, right}) {
    if (!m) continue;
    for (const auto& e : m->entities)
      if (auto id = conflict_base_id(e.entity_id)) disputed.insert({e.domain, *id});
  }
  if (disputed.empty()) return merge::three_way(base, left, right);

  // The keys without copies anywhere, merged as they are.
  auto plain_only = [&](const RevisionManifest* m) -> std::optional<RevisionManifest> {
    if (!m) return std::nullopt;
    RevisionManifest out = *m;
    std::erase_if(out.entities,
                  [&](const PortableEntity& e) { return disputed.contains(logical_entity_key(e)); });
    return out;
  };
  const auto pb = plain_only(base);
  const auto pl = plain_only(&left);
  const auto pr = plain_only(right);
  auto merged = merge::three_way(pb ? &*pb : nullptr, *pl, pr ? &*pr : nullptr);
  if (!merged) return fail(std::move(merged.error()));
  merge::MergeResult out = std::move(*merged);

  const auto vb = versions_of(base);
  const auto vl = versions_of(&left);
  const auto vr = versions_of(right);
  const auto vh = versions_of(view.held);
  for (const auto& k : disputed) {
    const Versions& l = at(vl, k);
    const Versions& r = at(vr, k);
    Versions s;
    std::optional<PortableEntity> own;
    std::string_view reason = merge::kReasonSameUnit;
    std::optional<SettingsOutcome> settings;
    if (k.first == "application") {
      const SeenHere seen{.dismissed =
                              [&](const PortableEntity& v) {
                                return dismissed_here(*view.dismissed, k, v);
                              },
                          .held = &at(vh, k)};
      settings = decide_settings(at(vb, k), l, r, view.dismissed ? &seen : nullptr);
    }
    if (settings) {
      if (settings->own) own = settings->versions[*settings->own];
      s = std::move(settings->versions);
      reason = settings->had_base ? merge::kReasonApplicationField
                                  : merge::kReasonIndependentInitial;
    } else {
      Versions b = at(vb, k);
      if (view.dismissed && std::any_of(b.begin(), b.end(), [&](const PortableEntity& v) {
            return holds(r, v);
          })) {
        for (const auto& v : r)
          if (dismissed_here(*view.dismissed, k, v)) add_unique(b, v);
      }
      for (const auto& v : at(vh, k))
        if (holds(r, v)) add_unique(b, v);
      s = decide(b, l, r);
      if (l.size() == 1) own = l.front();
    }
    if (s.empty()) continue;
    if (s.size() == 1) {
      out.entities.push_back(std::move(s.front()));
      continue;
    }
    // This device's own version first, as its ":local"; the rest by digest.
    std::sort(s.begin(), s.end(), digest_less);
    size_t place = 1;
    if (view.dismissed && own) {
      auto found = std::find_if(s.begin(), s.end(),
                                [&](const PortableEntity& v) { return same_version(v, *own); });
      if (found != s.end()) {
        std::rotate(s.begin(), found, found + 1);
        place = 0;
      }
    }
    const PortableEntity* label_of = at(vb, k).empty() ? &s.front() : &at(vb, k).front();
    merge::MergeConflict c{.domain = k.first,
                           .entity_id = k.second,
                           .label = label_of->label,
                           .local_digest = s.front().digest,
                           .remote_digest = s[1].digest,
                           .reason = std::string(reason)};
    out.conflicts.push_back(std::move(c));
    for (auto& v : s) {
      const size_t n = place++;
      v.entity_id += copy_suffix(n);
      v.label += n == 0 ? std::string(kLocalLabel)
                 : n == 1 ? std::string(kRemoteLabel)
                          : " (remote " + std::to_string(n) + ")";
      out.entities.push_back(std::move(v));
    }
  }
  if (out.entities.size() > domains::kMaxEntities)
    return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "revision contains too many entities");
  domains::sort_by_entity_key(out.entities);
  std::sort(out.conflicts.begin(), out.conflicts.end(),
            [](const merge::MergeConflict& a, const merge::MergeConflict& b) {
              return std::tie(a.domain, a.entity_id) < std::tie(b.domain, b.entity_id);
            });
  return out;
}

bool same_versions(const RevisionManifest* a, const RevisionManifest* b,
                   const domains::CategorySelection& selection) {
  const auto va = versions_of(a);
  const auto vb = versions_of(b);
  std::set<EntityKey> keys;
  for (const auto& [k, v] : va) keys.insert(k);
  for (const auto& [k, v] : vb) keys.insert(k);
  for (const auto& k : keys) {
    if (!selection.is_selected(k.first)) continue;
    const Versions& x = at(va, k);
    const Versions& y = at(vb, k);
    if (x.size() != y.size()) return false;
    // Equal in every field, not only in version: labels and flags travel too.
    for (const auto& e : x) {
      if (std::none_of(y.begin(), y.end(), [&](const PortableEntity& f) { return f == e; }))
        return false;
    }
  }
  return true;
}

bool settled_by(const RevisionManifest& m, const RevisionManifest& remote,
                const domains::CategorySelection& selection) {
  const auto vm = versions_of(&m);
  const auto vr = versions_of(&remote);
  for (const auto& [k, v] : vm) {
    if (!selection.is_selected(k.first)) continue;
    const Versions& r = at(vr, k);
    if (r.size() == 1 ? !(r.front() == v.front()) : !holds(r, v.front())) return false;
  }
  for (const auto& [k, v] : vr)
    if (selection.is_selected(k.first) && !vm.contains(k)) return false;
  return true;
}

}  // namespace config_sync::engine
