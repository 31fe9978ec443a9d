// listHistory and restore: the revisions on the server, and publishing an old one anew.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "config_sync/engine/approvals.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/handlers_internal.h"
#include "config_sync/engine/history.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/progress.h"
#include "config_sync/engine/public_state.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_append_only.h"
#include "config_sync/engine/remote_layout.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::engine::handlers {

namespace {

using domains::RevisionManifest;

// What both methods read under the state lock before going to the server.
struct Connection {
  StoredConfig config;
  crypto::Key key{};
  std::string password;
};

Status read_connection(state::AppState& st, Connection& out) {
  return require_unlocked(st, out.config, out.key);
}

Status read_password(state::AppState& st, Connection& out) {
  auto password = webdav_password(st, out.config);
  if (!password) return fail(std::move(password.error()));
  out.password = std::move(*password);
  return {};
}

json::Value entries_value(const std::vector<RevisionManifest>& manifests,
                          const std::set<std::string, std::less<>>& current) {
  json::Value out = json::Value::array();
  for (const auto& e : history::history_entries(manifests, current)) out.push_back(to_value(e));
  return out;
}

}  // namespace

Result<json::Value> list_history(const state::SharedStateHandle& state) {
  Connection c;
  KeyWipe wipe{c.key};
  {
    auto st = state->lock();
    TRY(read_connection(*st, c));
    TRY(read_password(*st, c));
  }
  auto transport = transport_with_password(c.config, std::move(c.password));
  if (!transport) return fail(std::move(transport.error()));
  const progress::NoSyncProgress quiet;

  if (c.config.remote_mode == RemoteMode::AppendOnly) {
    auto remote = remote::read_append_only_remote(*transport, c.config, c.key, quiet);
    if (!remote) return fail(std::move(remote.error()));
    if (!*remote) return json::Value::array();
    std::map<std::string, RevisionManifest> kept;  // ascending id
    for (const auto& tip : (*remote)->tip_ids) {
      auto chain = history::history_chain(*transport, c.config, c.key, tip);
      if (!chain) return fail(std::move(chain.error()));
      for (auto& m : *chain) kept.try_emplace(m.revision_id, std::move(m));
    }
    std::vector<RevisionManifest> ordered;
    ordered.reserve(kept.size());
    for (auto& [id, m] : kept) ordered.push_back(std::move(m));
    // Newest first by the text of `createdAt`; equal times stay in ascending id order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RevisionManifest& a, const RevisionManifest& b) {
                       return a.created_at > b.created_at;
                     });
    const std::set<std::string, std::less<>> current((*remote)->tip_ids.begin(),
                                                     (*remote)->tip_ids.end());
    return entries_value(ordered, current);
  }

  auto head = remote::read_remote_head(*transport, c.config, c.key);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return json::Value::array();
  const std::string& head_id = (*head)->head.revision_id;
  auto chain = history::history_chain(*transport, c.config, c.key, head_id);
  if (!chain) return fail(std::move(chain.error()));
  return entries_value(*chain, {head_id});
}

Result<json::Value> restore(const state::SharedStateHandle& state, const json::Value& params,
                            rpc::Outgoing& notifications, SyncModel& model) {
  if (bool_param(params, "acknowledgePropagation") != true)
    return fail("CONFIG_SYNC_INVALID", "restore propagation warning must be acknowledged");
  const std::optional<std::string> revision_id = string_param(params, "revisionId");
  if (!revision_id) return fail("CONFIG_SYNC_INVALID", "revisionId is required");
  TRY(remote::validate_remote_id(*revision_id, "revision"));

  SyncLockHold hold(state);
  Connection c;
  KeyWipe wipe{c.key};
  std::optional<RevisionManifest> base;
  domains::LocalSnapshot local;
  {
    auto st = state->lock();
    TRY(read_connection(*st, c));
    auto loaded = load_base(*st, c.key);
    if (!loaded) return fail(std::move(loaded.error()));
    base = std::move(*loaded);
    auto captured = model.capture(*st, c.key, selection(c.config), c.config);
    if (!captured) return fail(std::move(captured.error()));
    local = std::move(*captured);
    TRY(read_password(*st, c));
  }
  auto transport = transport_with_password(c.config, std::move(c.password));
  if (!transport) return fail(std::move(transport.error()));
  const progress::NoSyncProgress quiet;
  const bool strict = c.config.remote_mode == RemoteMode::Strict;

  std::vector<std::string> parents;
  std::optional<std::string> head_etag;
  if (strict) {
    auto head = remote::read_remote_head(*transport, c.config, c.key);
    if (!head) return fail(std::move(head.error()));
    if (!*head) return fail("CONFIG_SYNC_REMOTE", "cannot restore from an empty vault");
    parents = {(*head)->head.revision_id};
    head_etag = (*head)->etag;
  } else {
    auto remote = remote::read_append_only_remote(*transport, c.config, c.key, quiet);
    if (!remote) return fail(std::move(remote.error()));
    if (!*remote || (*remote)->tip_ids.empty())
      return fail("CONFIG_SYNC_REMOTE", "cannot restore from an empty vault");
    parents = (*remote)->tip_ids;
  }

  auto restored = remote::read_remote_revision(*transport, c.config, c.key, *revision_id, quiet);
  if (!restored) return fail(std::move(restored.error()));

  const std::string new_id = text::new_uuid_v4();
  RevisionManifest manifest;
  manifest.revision_id = new_id;
  manifest.parents = parents;
  manifest.created_at = db::now_rfc3339_offset();
  manifest.entities = restored->manifest.entities;
  for (const auto& [id, bytes] : restored->resources) manifest.resource_ids.push_back(id);

  // The bundle and the recovery point are made before anything is published: both must fit
  // the local size limit, or the restore would reach every device while this one keeps neither
  // its state before it nor the bundle to apply.
  merge::MergeResult merged;
  merged.entities = restored->manifest.entities;
  PendingBundle bundle = build_pending(c.config, base ? &*base : nullptr, local.manifest,
                                       &restored->manifest, merged, new_id, restored->resources);
  bundle.manifest = manifest;
  bundle.local_before = local.manifest;
  history::add_restore_approvals(c.config, local.manifest, restored->manifest, bundle);
  const bool needs_approval = !bundle.approvals.empty();
  bundle.journal_state = std::string(needs_approval ? kJournalStaged : kJournalApplying);
  RecoveryPoint point;
  point.created_at = db::now_rfc3339_offset();
  point.base = base;
  point.snapshot = local;
  TRY(check_local_state_size(to_json_text(point)));
  TRY(check_local_state_size(bundle));

  {
    domains::LocalSnapshot upload{manifest, restored->resources};
    if (auto s = remote::upload_snapshot(*transport, c.config, c.key, upload, quiet); !s)
      return fail(std::move(s.error()));
  }
  if (strict) {
    auto published =
        remote::publish_head(*transport, c.config, c.key, head_for(new_id), head_etag);
    if (!published) return fail(std::move(published.error()));
    if (!*published) return fail("CONFIG_SYNC_CONFLICT", "remote head changed while restoring");
  } else if (auto s = remote::publish_append_only_head(*transport, c.config, c.key,
                                                       c.config.device_id, new_id);
             !s) {
    return fail(std::move(s.error()));
  }

  {
    auto st = state->lock();
    auto made = create_recovery_point(*st, c.config, c.key, base, local);
    if (!made) return fail(std::move(made.error()));
    TRY(store_pending(*st, c.key, bundle));
    if (needs_approval) {
      c.config.last_success_at = db::now_instant();
      c.config.last_revision_id = new_id;
      clear_error(c.config);
      TRY(save_config(*st, c.config));
    }
  }
  if (!needs_approval) {
    auto st = state->lock();
    if (auto s = model.apply_bundle(*st, c.config, c.key, local.manifest, bundle,
                                    base ? &*base : nullptr, nullptr);
        !s)
      return fail(std::move(s.error()));
  }
  if (strict) {
    if (auto s = history::cleanup_history(*state, *transport, c.config, c.key); !s)
      spdlog::warn("config sync history cleanup failed after restore error={}", s.error().message);
  }
  auto st = state->lock();
  send_state_notification(notifications, *st, model);
  return public_state(*st, model);
}

}  // namespace config_sync::engine::handlers
