#include "config_sync/engine/history.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "config_sync/engine/approvals.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_layout.h"
#include "text/uuid.h"

namespace config_sync::engine::history {
namespace {

using domains::RevisionManifest;

// What the local sync state keeps alive on the server.
struct LocalHolds {
  std::set<std::string, std::less<>> revisions;
  std::set<std::string, std::less<>> objects;
};

void add_ids(std::set<std::string, std::less<>>& into, const std::vector<std::string>& ids) {
  into.insert(ids.begin(), ids.end());
}

// The revisions and objects the base, the pending bundle and the recovery points still need.
// The caller holds the state lock.
Result<LocalHolds> local_holds(state::AppState& st, const StoredConfig& config,
                               const crypto::Key& key) {
  LocalHolds holds;
  auto base = load_base(st, key);
  if (!base) return fail(std::move(base.error()));
  if (*base) holds.revisions.insert((*base)->revision_id);

  auto pending = load_pending(st, key);
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) {
    holds.revisions.insert((*pending)->manifest.revision_id);
    holds.revisions.insert((*pending)->remote_revision_id);
    add_ids(holds.objects, (*pending)->manifest.resource_ids);
  }

  for (const auto& name : config.recovery_points) {
    auto path = recovery_path(st, name);
    if (!path) return fail(std::move(path.error()));
    auto point = load_encrypted<RecoveryPoint>(st, key, kPurposeRecovery, *path);
    if (!point) return fail(std::move(point.error()));
    if (!*point || !(*point)->base) continue;
    holds.revisions.insert((*point)->base->revision_id);
    add_ids(holds.objects, (*point)->base->resource_ids);
  }
  return holds;
}

}  // namespace

Result<std::vector<RevisionManifest>> history_chain(const transport::WebDavTransport& transport,
                                                    const StoredConfig& config,
                                                    const crypto::Key& key,
                                                    std::string_view start_revision_id) {
  std::vector<RevisionManifest> out;
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{std::string(start_revision_id)};
  bool first = true;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    auto read = remote::read_remote_manifest_if_present(transport, config, key, id);
    if (!read) return fail(std::move(read.error()));
    const bool starting = std::exchange(first, false);
    if (!*read) {
      // A parent pruned by an earlier clean-up ends its branch; the start must exist.
      if (starting) return fail("CONFIG_SYNC_REMOTE", "referenced revision is missing");
      continue;
    }
    // Only revisions that exist count toward the limit, so a history cut by pruning at exactly
    // the limit still reads.
    if (out.size() >= kMaxHistoryRevisions)
      return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "remote history is too large");
    RevisionManifest& m = **read;
    for (auto it = m.parents.rbegin(); it != m.parents.rend(); ++it) stack.push_back(*it);
    out.push_back(std::move(m));
  }
  return out;
}

bool older_than_grace(const RevisionManifest& manifest, db::Instant now) {
  const auto created = db::parse_rfc3339(manifest.created_at);
  if (!created) return false;
  // Whole seconds truncated toward zero: a future time gives a negative or zero count.
  const __int128 nanos = (__int128(now.seconds) - created->seconds) * 1'000'000'000 +
                         (int64_t(now.nanos) - int64_t(created->nanos));
  return nanos / 1'000'000'000 >= kGraceSeconds;
}

bool older_than_grace(const RevisionManifest& manifest) {
  return older_than_grace(manifest, db::now_instant());
}

Status cleanup_history(state::SharedState& shared, const transport::WebDavTransport& transport,
                       const StoredConfig& config, const crypto::Key& key, db::Instant now) {
  if (config.remote_mode == RemoteMode::AppendOnly) return {};
  auto head = remote::read_remote_head(transport, config, key);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return {};
  const std::string& head_id = (*head)->head.revision_id;

  auto walk = history_chain(transport, config, key, head_id);
  if (!walk) return fail(std::move(walk.error()));
  if (walk->size() < kPruneThreshold) return {};

  Result<LocalHolds> holds = [&] {
    auto guard = shared.lock();
    return local_holds(*guard, config, key);
  }();
  if (!holds) return fail(std::move(holds.error()));

  std::set<std::string, std::less<>> protected_ids = std::move(holds->revisions);
  protected_ids.insert(head_id);
  for (size_t i = 0; i < kRetainedRevisions && i < walk->size(); ++i)
    protected_ids.insert((*walk)[i].revision_id);

  std::vector<const RevisionManifest*> candidates;
  std::set<std::string, std::less<>> candidate_ids;
  for (const auto& m : *walk) {
    if (protected_ids.contains(m.revision_id) || !older_than_grace(m, now)) continue;
    if (candidate_ids.insert(m.revision_id).second) candidates.push_back(&m);
  }
  if (candidates.empty()) return {};

  // Every revision that stays keeps its objects, protected or merely too young to go.
  auto again = history_chain(transport, config, key, head_id);
  if (!again) return fail(std::move(again.error()));
  std::set<std::string, std::less<>> kept_objects = std::move(holds->objects);
  for (const auto& m : *again) {
    if (!candidate_ids.contains(m.revision_id)) add_ids(kept_objects, m.resource_ids);
  }

  std::set<std::string, std::less<>> candidate_objects;
  for (const RevisionManifest* m : candidates) {
    add_ids(candidate_objects, m->resource_ids);
    auto path = remote::revision_path(config, m->revision_id);
    if (!path) return fail(std::move(path.error()));
    if (auto gone = transport.remove(*path); !gone) return gone;
  }
  for (const auto& id : candidate_objects) {
    if (kept_objects.contains(id)) continue;
    auto path = remote::object_path(config, id);
    if (!path) return fail(std::move(path.error()));
    if (auto gone = transport.remove(*path); !gone) return gone;
  }
  return {};
}

void add_restore_approvals(const StoredConfig& config, const RevisionManifest& local,
                           const RevisionManifest& restored, PendingBundle& bundle) {
  const ManifestMap local_map = manifest_map(&local);
  std::set<EntityKey> asked;
  for (const auto& a : bundle.approvals) asked.insert({a.entity.domain, a.entity.entity_id});
  const domains::CategorySelection chosen = selection(config);

  for (const auto& e : restored.entities) {
    if (!chosen.is_selected(e.domain)) continue;
    if (!e.requires_approval && !e.mapping_required) continue;
    const EntityKey key{e.domain, e.entity_id};
    if (auto here = local_map.find(key); here != local_map.end() && same_version(here->second, e))
      continue;
    if (asked.contains(key)) continue;
    bundle.approvals.push_back(PendingApproval{
        .approval_id = text::new_uuid_v4(),
        .entity = e,
        .reason = std::string(e.mapping_required ? kReasonMapping : kReasonSecurityChange),
        .approved = false});
  }
}

std::vector<PublicHistoryEntry> history_entries(
    const std::vector<RevisionManifest>& manifests,
    const std::set<std::string, std::less<>>& current_ids) {
  return domains::history_summary(manifests, current_ids);
}

}  // namespace config_sync::engine::history
