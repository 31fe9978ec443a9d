#include "config_sync/engine/conflict_copies.h"

#include <algorithm>
#include <set>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/engine/approvals.h"

namespace config_sync::engine {
namespace {

using domains::PortableEntity;
using domains::RevisionManifest;

// A copy as the apply puts it into the base once it is approved.
PortableEntity as_plain(const PortableEntity& copy, const std::string& plain_id) {
  PortableEntity e = copy;
  e.entity_id = plain_id;
  e.digest =
      domains::digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval,
                             e.secret_bearing, e.mapping_required, e.payload, e.resource_ids);
  return e;
}

bool dismissed_here(const PortableEntity& e, const std::map<std::string, std::string>& dismissed) {
  auto it = dismissed.find(dismissal_key(e));
  return it != dismissed.end() && it->second == dismissal_digest(e);
}

void drop_keys(RevisionManifest& m, const std::set<EntityKey>& keys) {
  std::erase_if(m.entities, [&](const PortableEntity& e) {
    return keys.contains(EntityKey{e.domain, e.entity_id});
  });
}

}  // namespace

std::optional<MergeSides> merge_sides_for_copies(
    const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest& remote,
    const std::map<std::string, std::string>& dismissed) {
  // Most revisions carry no copies: say so before indexing anything.
  if (std::none_of(remote.entities.begin(), remote.entities.end(), [](const PortableEntity& e) {
        return e.entity_id.ends_with(":local") || e.entity_id.ends_with(":remote");
      }))
    return std::nullopt;
  // The remote by entity key (a later duplicate wins, as the merge counts it).
  const ManifestMap remote_map = manifest_map(&remote);
  std::map<EntityKey, std::vector<const PortableEntity*>> copies;  // by logical key
  for (const auto& [k, e] : remote_map) {
    auto plain = conflict_base_id(k.second);
    if (!plain) continue;
    EntityKey logical{k.first, std::move(*plain)};
    if (remote_map.contains(logical)) continue;  // the remote holds the entity itself too
    copies[std::move(logical)].push_back(&e);
  }
  if (copies.empty()) return std::nullopt;

  const ManifestMap base_map = manifest_map(base);
  std::set<EntityKey> answered_copies;  // entity keys of copies the remote side drops
  std::map<EntityKey, const PortableEntity*> answered;  // logical key -> the base's entity
  std::set<EntityKey> open;
  for (const auto& [logical, list] : copies) {
    auto b = base_map.find(logical);
    bool chosen = false;
    bool rest_dismissed = true;
    if (b != base_map.end()) {
      for (const PortableEntity* c : list) {
        if (same_version(b->second, as_plain(*c, logical.second))) {
          chosen = true;
        } else if (!dismissed_here(*c, dismissed)) {
          rest_dismissed = false;
        }
      }
    }
    if (chosen && rest_dismissed) {
      answered.emplace(logical, &b->second);
      for (const PortableEntity* c : list) answered_copies.insert({c->domain, c->entity_id});
    } else {
      open.insert(logical);
    }
  }

  MergeSides sides;
  if (base) {
    sides.base = *base;
    drop_keys(*sides.base, open);
  }
  sides.local = local;
  drop_keys(sides.local, open);
  sides.remote = remote;
  drop_keys(sides.remote, answered_copies);
  for (const auto& [logical, e] : answered) sides.remote.entities.push_back(*e);
  domains::sort_by_entity_key(sides.remote.entities);
  return sides;
}

}  // namespace config_sync::engine
