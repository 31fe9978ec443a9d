#include "config_sync/engine/remote_append_only.h"

#include <set>
#include <tuple>
#include <unordered_set>

#include "config_sync/engine/conflict_copies.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_layout.h"

namespace config_sync::engine::remote {
namespace {

using domains::RevisionManifest;
using progress::SyncPhase;
using progress::SyncProgress;
using transport::WebDavTransport;

// Reads one head file found under `path`, sealed with `purpose`; `which` names it in the
// texts ("compatibility" or "legacy"). None when the file is absent.
Result<std::optional<RemoteHead>> read_head_file(const WebDavTransport& transport,
                                                 const StoredConfig& config,
                                                 const crypto::Key& key, const std::string& path,
                                                 std::string_view purpose,
                                                 std::string_view which) {
  auto file = transport.get(path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return std::optional<RemoteHead>();
  auto plain = crypto::decrypt_with_key(key, purpose, config.vault_id, (*file)->body);
  if (!plain) return fail(std::move(plain.error()));
  auto head = read_head_json(*plain);
  if (!head) return fail(std::move(head.error()).context("decode " + std::string(which) + " head"));
  if (!head_is_supported(*head))
    return fail("CONFIG_SYNC_UNSUPPORTED", std::string(which) + " head format is not supported");
  TRY(validate_remote_id(head->revision_id, kKindRevision));
  return std::optional<RemoteHead>(std::move(*head));
}

// Every revision reachable from `from` through the parents of the revisions read (absent
// ancestors end their branch), `from` itself excluded unless a cycle leads back to it.
std::unordered_set<std::string_view> ancestors(std::string_view from,
                                               const RevisionHistory& read) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> stack{from};
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    const auto it = read.find(id);
    if (it == read.end()) continue;
    for (const auto& parent : it->second.parents) {
      if (seen.insert(parent).second) stack.push_back(parent);
    }
  }
  return seen;
}

}  // namespace

Result<std::optional<AppendOnlyRemote>> read_append_only_remote(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    const progress::SyncProgressObserver& observer) {
  TRY(validate_remote_id(config.vault_id, kKindVault));

  // 1, 2: the tips named by the device heads and the legacy head.
  std::set<std::string> tips;
  auto names = transport.list_children(remote_path(config, "heads"));
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    TRY(validate_remote_id(name, kKindDevice));
    auto path = compatibility_head_path(config, name);
    if (!path) return fail(std::move(path.error()));
    auto head = read_head_file(transport, config, key, *path, append_head_purpose(name),
                               "compatibility");
    if (!head) return fail(std::move(head.error()));
    if (!*head) return fail("CONFIG_SYNC_REMOTE", "compatibility head disappeared");
    tips.insert(std::move((*head)->revision_id));
  }
  auto legacy = read_head_file(transport, config, key, remote_path(config, "head"), kPurposeHead,
                               "legacy");
  if (!legacy) return fail(std::move(legacy.error()));
  if (*legacy) tips.insert(std::move((*legacy)->revision_id));
  if (tips.empty()) return std::optional<AppendOnlyRemote>();

  // 4: the history walk. The stack holds the tips in ascending order and is taken from its end.
  RevisionHistory read;
  std::set<std::string> absent;
  std::vector<std::string> stack(tips.begin(), tips.end());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (read.contains(id) || absent.contains(id)) continue;
    if (read.size() >= kMaxCompatibilityRevisions)
      return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "compatibility history is too large");
    auto manifest = read_remote_manifest_if_present(transport, config, key, id);
    if (!manifest) return fail(std::move(manifest.error()));
    if (!*manifest) {
      // A pruned ancestor ends its branch; a tip must exist.
      if (tips.contains(id)) return fail("CONFIG_SYNC_REMOTE", "referenced revision is missing");
      absent.insert(std::move(id));
      continue;
    }
    const auto& parents = (*manifest)->parents;
    for (const auto& parent : parents) stack.push_back(parent);
    read.emplace(std::move(id), std::move(**manifest));
  }

  // 5: a tip stays unless another tip contains it.
  std::vector<std::unordered_set<std::string_view>> reach;
  reach.reserve(tips.size());
  for (const auto& tip : tips) reach.push_back(ancestors(tip, read));
  AppendOnlyRemote out;
  {
    size_t t = 0;
    for (auto tip = tips.begin(); tip != tips.end(); ++tip, ++t) {
      bool contained = false;
      size_t o = 0;
      for (auto other = tips.begin(); !contained && other != tips.end(); ++other, ++o) {
        contained = o != t && reach[o].contains(*tip);
      }
      if (!contained) out.tip_ids.push_back(*tip);
    }
  }

  // 6, 7: the remaining tips' manifests and resources.
  const uint64_t total = out.tip_ids.size();
  const progress::NoSyncProgress quiet;
  uint64_t i = 0;
  for (const std::string& id : out.tip_ids) {
    observer.report(SyncProgress{i, total, 0, 0, SyncPhase::Download});
    const RevisionManifest& manifest = read.at(id);
    auto resources = read_revision_resources(transport, config, key, manifest, quiet);
    if (!resources) return fail(std::move(resources.error()));
    for (auto& [rid, bytes] : *resources) {
      auto [at, inserted] = out.resources.try_emplace(rid);
      if (inserted) {
        at->second = std::move(bytes);
      } else if (at->second != bytes) {
        return fail("CONFIG_SYNC_CRYPTO", "compatibility resource id collision");
      }
    }
    out.tip_manifests.push_back(manifest);
    ++i;
  }
  observer.report(SyncProgress{total, total, 0, 0, SyncPhase::Download});

  // 8
  if (out.resources.size() > kMaxCompatibilityResources)
    return fail("CONFIG_SYNC_LIMIT_EXCEEDED",
                "compatibility revision references too many resources");
  out.history = std::move(read);
  return std::optional<AppendOnlyRemote>(std::move(out));
}

const RevisionManifest* merge_base_of(const std::vector<std::string>& left,
                                      const std::string& right, const RevisionHistory& history) {
  std::unordered_set<std::string_view> from_left(left.begin(), left.end());
  for (const std::string& id : left) from_left.merge(ancestors(id, history));
  std::unordered_set<std::string_view> from_right = ancestors(right, history);
  from_right.insert(right);
  // The parents of a common revision that were read are common too, so a common revision that
  // another one reaches is a parent of another common revision: the newest are those that no
  // other names as a parent (a revision naming itself does not count against itself).
  std::vector<const RevisionManifest*> common;
  std::unordered_set<std::string_view> named_as_parent;
  for (const std::string_view id : from_right) {
    const auto it = history.find(id);
    if (it == history.end() || !from_left.contains(id)) continue;
    common.push_back(&it->second);
    for (const std::string& parent : it->second.parents) {
      if (parent != id) named_as_parent.insert(parent);
    }
  }
  const RevisionManifest* best = nullptr;
  for (const RevisionManifest* candidate : common) {
    if (named_as_parent.contains(candidate->revision_id)) continue;
    if (!best || std::tie(candidate->created_at, candidate->revision_id) >
                     std::tie(best->created_at, best->revision_id))
      best = candidate;
  }
  return best;
}

Result<merge::MergeResult> merge_append_only_tips(const std::vector<RevisionManifest>& tips,
                                                  const RevisionHistory& history) {
  merge::MergeResult out;
  if (tips.empty()) return out;
  RevisionManifest merged = tips.front();
  std::vector<std::string> merged_ids{tips.front().revision_id};
  for (size_t i = 1; i < tips.size(); ++i) {
    const RevisionManifest* base = merge_base_of(merged_ids, tips[i].revision_id, history);
    merged_ids.push_back(tips[i].revision_id);
    auto step = merge_with_copies(base, merged, &tips[i], MergeView{});
    if (!step) return fail(std::move(step.error()));
    merged.entities = std::move(step->entities);
    out.conflicts.insert(out.conflicts.end(), std::make_move_iterator(step->conflicts.begin()),
                         std::make_move_iterator(step->conflicts.end()));
  }
  out.entities = std::move(merged.entities);
  return out;
}

Status publish_append_only_head(const WebDavTransport& transport, const StoredConfig& config,
                                const crypto::Key& key, std::string_view device_id,
                                std::string_view revision_id) {
  auto path = compatibility_head_path(config, device_id);
  if (!path) return fail(std::move(path.error()));
  if (auto v = validate_remote_id(revision_id, kKindRevision); !v) return v;
  const std::string purpose = append_head_purpose(device_id);
  auto sealed = crypto::encrypt_with_key(key, purpose, config.vault_id,
                                         serialize_json(head_for(std::string(revision_id))));
  if (!sealed) return fail(std::move(sealed.error()));
  if (auto put = transport.put_unconditional(*path, *sealed); !put) return put;
  auto file = transport.get(*path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return fail("CONFIG_SYNC_REMOTE", "compatibility head disappeared after upload");
  auto plain = crypto::decrypt_with_key(key, purpose, config.vault_id, (*file)->body);
  if (!plain) return fail(std::move(plain.error()));
  auto head = read_head_json(*plain);
  if (!head) return fail(std::move(head.error()));
  if (head->revision_id != revision_id)
    return fail("CONFIG_SYNC_CONFLICT", "compatibility head was changed during publication");
  return {};
}

}  // namespace config_sync::engine::remote
