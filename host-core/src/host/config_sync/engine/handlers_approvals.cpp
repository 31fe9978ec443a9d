// approve, reject and mapProject: answering the staged bundle's approvals and mapping logical
// projects to local folders.
#include <filesystem>
#include <system_error>

#include "config_sync/engine/approvals.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/handlers_internal.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/public_state.h"
#include "db/projects.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace config_sync::engine::handlers {

namespace {

struct ApprovalParams {
  std::string approval_id;
  std::string digest;
};

Result<ApprovalParams> approval_params(const json::Value& params) {
  auto id = string_param(params, "approvalId");
  if (!id) return fail("CONFIG_SYNC_INVALID", "approvalId is required");
  auto digest = string_param(params, "digest");
  if (!digest) return fail("CONFIG_SYNC_INVALID", "approval digest is required");
  return ApprovalParams{std::move(*id), std::move(*digest)};
}

// The configuration, the key and the staged bundle, with the messages both methods share.
struct Staged {
  StoredConfig config;
  crypto::Key key{};
  PendingBundle bundle;
};

Status load_staged(state::AppState& st, Staged& out) {
  if (auto r = require_unlocked(st, out.config, out.key); !r) return r;
  auto pending = load_pending(st, out.key);
  if (!pending) return fail(std::move(pending.error()));
  if (!*pending) return fail("CONFIG_SYNC_INVALID", "approval is no longer pending");
  out.bundle = std::move(**pending);
  return {};
}

// What the apply of an answer compares the device with: the local manifest the bundle was
// merged against, so that every item changed here since the merge is left as it is now (and goes
// out with the next sync), whatever else the bundle holds. The approved item itself is taken as
// it reads now, so the answer is written even over a change made meanwhile; except a ":local"
// copy, which keeps this device's version: one changed since stays as changed.
domains::RevisionManifest before_answer(const PendingBundle& bundle,
                                        const domains::RevisionManifest* base,
                                        const domains::RevisionManifest& now,
                                        const domains::PortableEntity& approved) {
  domains::RevisionManifest out;
  if (bundle.local_before) {
    out = *bundle.local_before;
  } else if (base) {
    out = *base;
  }
  if (approved.entity_id.ends_with(":local")) return out;
  const EntityKey k = logical_entity_key(approved);
  std::erase_if(out.entities,
                [&](const domains::PortableEntity& e) { return logical_entity_key(e) == k; });
  for (const auto& e : now.entities)
    if (logical_entity_key(e) == k) out.entities.push_back(e);
  domains::sort_by_entity_key(out.entities);
  return out;
}

// The apply records the device's digest as synced. While other approvals still wait, a sync
// whose capture reads that digest leaves the server alone, so changes made here since the merge
// (kept by the apply) would wait with them: the digest recorded before the answer is put back,
// and the next sync publishes them.
Status keep_unsent_changes_due(state::AppState& st, const crypto::Key& key,
                               const std::optional<std::string>& before) {
  auto pending = load_pending(st, key);
  if (!pending) return fail(std::move(pending.error()));
  if (!*pending || (*pending)->approvals.empty()) return {};
  auto config = load_config(st);
  if (!config) return fail(std::move(config.error()));
  if (!*config || (*config)->last_local_digest == before) return {};
  (*config)->last_local_digest = before;
  return save_config(st, **config);
}

constexpr std::string_view kGroupPrefix = "project-group:";
constexpr size_t kMaxLogicalIdBytes = 256;
constexpr size_t kMaxMappingPaths = 32;

// The canonical, normalised folder of one mapping path.
Result<std::string> mapping_folder(const std::string& given) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto link = fs::symlink_status(given, ec);
  if (!ec && link.type() == fs::file_type::symlink)
    return fail("CONFIG_SYNC_MAPPING_REQUIRED", "symbolic links are not valid project mappings");
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return fail("CONFIG_SYNC_MAPPING_REQUIRED", "mapped project folder is unavailable");
  if (!fs::is_directory(canonical, ec) || ec)
    return fail("CONFIG_SYNC_MAPPING_REQUIRED", "mapped path is not a folder");
  const std::string text = text::to_utf8_lossy(canonical.native());
  return db::repositories::normalize_project_path(text).value_or(std::string());
}

}  // namespace

Result<json::Value> approve(const state::SharedStateHandle& state, const json::Value& params,
                            rpc::Outgoing& notifications, SyncModel& model) {
  SyncLockHold hold(state);
  auto p = approval_params(params);
  if (!p) return fail(std::move(p.error()));
  Staged s;
  KeyWipe wipe{s.key};
  {
    auto st = state->lock();
    TRY(load_staged(*st, s));
  }
  auto found = std::find_if(s.bundle.approvals.begin(), s.bundle.approvals.end(),
                            [&](const PendingApproval& a) { return a.approval_id == p->approval_id; });
  if (found == s.bundle.approvals.end())
    return fail("CONFIG_SYNC_INVALID", "approval is not pending");
  if (found->entity.digest != p->digest)
    return fail("CONFIG_SYNC_CONFLICT", "approval digest is stale");
  found->approved = true;
  const domains::PortableEntity approved = found->entity;

  // Approving one copy of a conflict turns the other copies down, in this version.
  if (auto base_id = conflict_base_id(approved.entity_id)) {
    std::vector<PendingApproval> kept;
    for (auto& a : s.bundle.approvals) {
      const bool sibling = a.approval_id != p->approval_id &&
                           a.entity.domain == approved.domain &&
                           conflict_base_id(a.entity.entity_id) == base_id;
      if (sibling) {
        s.config.dismissed[dismissal_key(a.entity)] = dismissal_digest(a.entity);
      } else {
        kept.push_back(std::move(a));
      }
    }
    s.bundle.approvals = std::move(kept);
  }
  s.bundle.journal_state = std::string(kJournalApplying);
  {
    auto st = state->lock();
    TRY(store_pending(*st, s.key, s.bundle));
    TRY(save_config(*st, s.config));
  }
  std::optional<domains::RevisionManifest> base;
  {
    auto st = state->lock();
    auto loaded = load_base(*st, s.key);
    if (!loaded) return fail(std::move(loaded.error()));
    base = std::move(*loaded);
  }
  domains::LocalSnapshot local;
  {
    auto st = state->lock();
    auto captured = model.capture(*st, s.key, selection(s.config), s.config);
    if (!captured) return fail(std::move(captured.error()));
    local = std::move(*captured);
  }
  const domains::RevisionManifest before =
      before_answer(s.bundle, base ? &*base : nullptr, local.manifest, approved);
  {
    auto st = state->lock();
    if (auto r = model.apply_bundle(*st, s.config, s.key, before, s.bundle,
                                    base ? &*base : nullptr, nullptr);
        !r)
      return fail(std::move(r.error()));
    TRY(keep_unsent_changes_due(*st, s.key, s.config.last_local_digest));
    send_state_notification(notifications, *st, model);
    return public_state(*st, model);
  }
}

Result<json::Value> reject(const state::SharedStateHandle& state, const json::Value& params,
                           rpc::Outgoing& notifications, SyncModel& model) {
  SyncLockHold hold(state);
  auto p = approval_params(params);
  if (!p) return fail(std::move(p.error()));
  auto st = state->lock();
  Staged s;
  KeyWipe wipe{s.key};
  TRY(load_staged(*st, s));
  auto found = std::find_if(s.bundle.approvals.begin(), s.bundle.approvals.end(),
                            [&](const PendingApproval& a) { return a.approval_id == p->approval_id; });
  if (found == s.bundle.approvals.end())
    return fail("CONFIG_SYNC_INVALID", "approval is not pending");
  const domains::PortableEntity entity = found->entity;
  s.bundle.approvals.erase(found);
  if (entity.digest != p->digest) return fail("CONFIG_SYNC_CONFLICT", "approval digest is stale");
  // A tombstone is remembered by the digest of the deletion itself, which is what later
  // bundles compare against; for a live entity that is its own digest.
  s.config.dismissed[dismissal_key(entity)] = dismissal_digest(entity);
  if (s.bundle.approvals.empty()) {
    TRY(clear_pending(*st));
  } else if (auto r = store_pending(*st, s.key, s.bundle); !r) {
    return fail(std::move(r.error()));
  }
  TRY(save_config(*st, s.config));
  send_state_notification(notifications, *st, model);
  return public_state(*st, model);
}

Result<json::Value> map_project(const state::SharedStateHandle& state, const json::Value& params,
                                SyncModel& model) {
  SyncLockHold hold(state);
  std::string logical_id =
      std::string(text::trim(string_param(params, "logicalId").value_or(std::string())));
  if (logical_id.empty() || logical_id.size() > kMaxLogicalIdBytes)
    return fail("CONFIG_SYNC_INVALID", "mapping logicalId is required");
  if (logical_id.find_first_of("/\\") != std::string::npos)
    return fail("CONFIG_SYNC_INVALID", "mapping logicalId is unsafe");

  std::vector<std::string> given;
  if (auto it = params.find("paths"); it != params.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      std::string t(text::trim(v.get<std::string>()));
      if (!t.empty()) given.push_back(std::move(t));
    }
  }
  if (given.empty()) {
    std::string t(text::trim(string_param(params, "path").value_or(std::string())));
    if (!t.empty()) given.push_back(std::move(t));
  }
  if (given.empty() || given.size() > kMaxMappingPaths)
    return fail("CONFIG_SYNC_INVALID", "one to thirty-two mapping paths are required");

  std::vector<std::string> folders;
  for (const auto& g : given) {
    auto folder = mapping_folder(g);
    if (!folder) return fail(std::move(folder.error()));
    if (std::find(folders.begin(), folders.end(), *folder) == folders.end())
      folders.push_back(std::move(*folder));
  }

  auto st = state->lock();
  auto config = require_config(*st);
  if (!config) return fail(std::move(config.error()));
  if (logical_id.starts_with(kGroupPrefix) || folders.size() > 1) {
    config->project_mappings.erase(logical_id);
    config->project_group_mappings[logical_id] = folders;
  } else {
    config->project_group_mappings.erase(logical_id);
    config->project_mappings[logical_id] = folders.front();
  }
  TRY(save_config(*st, *config));
  return public_state(*st, model);
}

}  // namespace config_sync::engine::handlers
