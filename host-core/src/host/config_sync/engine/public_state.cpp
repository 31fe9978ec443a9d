#include "config_sync/engine/public_state.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config_sync/digest.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/preview.h"
#include "runtime/fair_mutex.h"
#include "text/chars.h"
#include "common/network_policy.h"
#include "timestamps.h"

namespace config_sync::engine {
namespace {

using Value = json::Value;

Value categories_value(const std::map<std::string, bool, std::less<>>& map) {
  Value out = Value::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

Value not_configured_state() {
  Value s = Value::object();
  s["configured"] = false;
  s["enabled"] = false;
  s["paused"] = false;
  s["locked"] = false;
  s["status"] = "notConfigured";
  s["allowInsecureHttp"] = network_policy::relaxed();
  s["remoteMode"] = "strict";
  s["categories"] = categories_value(domains::CategorySelection::all_selected().categories());
  s["includeSecrets"] = false;
  s["includeMemory"] = false;
  s["automaticSync"] = false;
  s["pendingApprovals"] = Value::array();
  s["mappings"] = Value::array();
  return s;
}

// The logical id a project mapping for this entity would use: the first of the keys present in
// the payload decides, and only a string counts.
std::optional<std::string> mapping_key(const Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* k :
       {"projectGroupLogicalId", "projectLogicalId", "workspaceProjectLogicalId", "logicalId"}) {
    auto it = payload.find(k);
    if (it == payload.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

Value public_pending(const std::optional<PendingBundle>& bundle) {
  Value out = Value::array();
  if (!bundle) return out;
  // Not a stored time: the desktop is told when it was shown the approval.
  const std::string now = db::now_rfc3339_offset();
  for (const auto& a : bundle->approvals) {
    if (a.approved) continue;
    Value v = Value::object();
    v["id"] = a.approval_id;
    v["domain"] = a.entity.domain;
    v["entityId"] = a.entity.entity_id;
    v["label"] = a.entity.label;
    v["reason"] = a.reason;
    v["digest"] = a.entity.digest;
    v["createdAt"] = now;
    if (auto key = mapping_key(a.entity.payload)) v["mappingKey"] = std::move(*key);
    out.push_back(std::move(v));
  }
  return out;
}

Value public_mappings(const StoredConfig& config) {
  std::map<std::string, Value> by_id;
  for (const auto& [id, folder] : config.project_mappings) {
    by_id[id] = Value{{"logicalId", id}, {"path", folder}};
  }
  for (const auto& [id, roots] : config.project_group_mappings) {
    Value v = Value{{"logicalId", id}};
    if (roots.size() == 1) {
      v["path"] = roots.front();
    } else if (roots.size() >= 2) {
      v["paths"] = roots;
    }
    by_id[id] = std::move(v);
  }
  Value out = Value::array();
  for (auto& [id, v] : by_id) out.push_back(std::move(v));
  return out;
}

std::string_view status_word(const StoredConfig& config, bool has_key, bool running,
                             const std::optional<PendingBundle>& bundle, bool local_changes) {
  if (config.paused) return "paused";
  if (!has_key) return "locked";
  if (running) return "syncing";
  if (bundle && !bundle->approvals.empty()) {
    return bundle->conflicts.empty() ? "awaitingActivation" : "conflict";
  }
  if (config.last_error_code) {
    const std::string& code = *config.last_error_code;
    if (code == kErrorOffline) return "offline";
    if (code == kErrorUnsupportedServer) return "unsupportedServer";
    if (code == kErrorConflict) return "conflict";
  }
  if (config.last_error) return "error";
  if (local_changes) return "localChangesPending";
  if (!config.last_success_at) return "localChangesPending";
  return "upToDate";
}

// Finishes an interrupted apply when nobody else holds the sync lock. Leaves in `config` the
// configuration to show (reloaded after a recovery, marked after a failed one) and in `bundle`
// the bundle as it is stored afterwards.
Status recover_if_free(state::AppState& st, SyncModel& model, StoredConfig& config,
                       const crypto::Key& key, std::optional<PendingBundle>& bundle) {
  const auto lock = st.config_sync_lock;
  if (!lock || !lock->try_lock()) return {};
  runtime::FairLock held(*lock, std::adopt_lock);
  if (auto r = model.recover_import_journal(st, config, key, *bundle); !r) {
    mark_error(config, r.error());
    if (auto s = save_config(st, config); !s) return s;
  } else {
    // The apply saved the configuration with its outcome; show that, not the copy from before.
    auto reloaded = load_config(st);
    if (!reloaded) return fail(std::move(reloaded.error()));
    if (*reloaded) config = std::move(**reloaded);
  }
  auto again = load_pending_without_resources(st, key);
  if (!again) return fail(std::move(again.error()));
  bundle = std::move(*again);
  return {};
}

}  // namespace

Result<json::Value> public_state(state::AppState& st, SyncModel& model) {
  auto read = read_config(st);
  if (!read) return fail(std::move(read.error()));
  if (read->unreadable) {
    // Nothing usable is configured; the desktop is told why, and disconnect or configure clears
    // it (the value is then kept aside).
    Value s = not_configured_state();
    s["lastError"] = std::string(text::clip_chars(unreadable_text(*read->unreadable),
                                                  kMaxLastErrorChars));
    return s;
  }
  if (!read->config) return not_configured_state();
  StoredConfig config = std::move(*read->config);

  auto key = local_vault_key(st, config);
  if (!key) return fail(std::move(key.error()));
  const bool has_key = key->has_value();
  struct Wipe {
    std::optional<crypto::Key>& key;
    ~Wipe() {
      if (key) crypto::wipe(*key);
    }
  } wipe_key{*key};

  std::optional<PendingBundle> bundle;
  std::optional<domains::PreviewCounts> preview;
  std::optional<domains::LocalSnapshot> captured;
  const domains::CategorySelection chosen = selection(config);
  auto capture_once = [&]() -> Status {
    if (captured) return {};
    auto snapshot = model.capture(st, **key, chosen, config);
    if (!snapshot) return fail(std::move(snapshot.error()));
    captured = std::move(*snapshot);
    return {};
  };

  if (has_key) {
    // The state shows the bundle's manifest, approvals and conflicts, never its resources,
    // which can be many MiB; only a recovery, which applies them, reads them.
    auto pending = load_pending_without_resources(st, **key);
    if (!pending) return fail(std::move(pending.error()));
    bundle = std::move(*pending);
    if (bundle && bundle->journal_state == kJournalApplying) {
      auto full = load_pending(st, **key);
      if (!full) return fail(std::move(full.error()));
      bundle = std::move(*full);
      if (bundle && bundle->journal_state == kJournalApplying) {
        TRY(recover_if_free(st, model, config, **key, bundle));
      }
    }
    if (bundle) {
      preview = domains::preview(bundle->manifest, chosen);
    } else {
      TRY(capture_once());
      preview = domains::preview(captured->manifest, chosen);
    }
  }

  const bool running = st.config_sync_running && st.config_sync_running->load();

  bool local_changes = false;
  if (has_key && !running && config.last_local_digest && config.last_success_at) {
    TRY(capture_once());
    local_changes = domains::snapshot_digest(*captured) != *config.last_local_digest;
  }

  Value s = Value::object();
  s["configured"] = true;
  s["enabled"] = config.enabled;
  s["paused"] = config.paused;
  s["locked"] = !has_key;
  s["status"] = status_word(config, has_key, running, bundle, local_changes);
  s["endpoint"] = config.endpoint;
  s["username"] = config.username;
  s["directory"] = config.directory;
  s["deviceLabel"] = config.device_label;
  s["allowInsecureHttp"] = network_policy::relaxed();
  s["remoteMode"] = remote_mode_name(config.remote_mode);
  Value categories = Value::object();
  for (const auto& [k, v] : config.categories) categories[k] = v;
  s["categories"] = std::move(categories);
  s["includeSecrets"] = config.include_secrets;
  s["includeMemory"] = config.include_memory;
  s["automaticSync"] = config.automatic_sync;
  if (config.last_run_at) s["lastRunAt"] = db::format_rfc3339_offset(*config.last_run_at);
  if (config.last_success_at) {
    s["lastSuccessAt"] = db::format_rfc3339_offset(*config.last_success_at);
  }
  if (config.last_error) s["lastError"] = *config.last_error;
  if (config.last_revision_id) s["lastRevisionId"] = *config.last_revision_id;
  s["pendingApprovals"] = public_pending(bundle);
  s["mappings"] = public_mappings(config);
  if (preview) s["preview"] = domains::to_value(*preview);
  return s;
}

void send_state_notification(rpc::Outgoing& out, state::AppState& st, SyncModel& model) {
  auto state = public_state(st, model);
  if (!state) return;
  rpc::send_notification(out, kChangedMethod, std::move(*state));
}

}  // namespace config_sync::engine
