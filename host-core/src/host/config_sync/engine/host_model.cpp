#include "config_sync/engine/host_model.h"

#include "config_sync/capture/capture.h"
#include "config_sync/engine/applied_versions.h"
#include "config_sync/engine/apply/apply.h"
#include "config_sync/engine/local_state.h"

namespace config_sync::engine {
namespace {

class HostModel final : public SyncModel {
 public:
  Result<domains::LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                                         const domains::CategorySelection& selection,
                                         const StoredConfig& config) override {
    const auto overrides = domains::ProjectIdentityOverrides::from_mappings(
        config.project_mappings, config.project_group_mappings);
    auto applied = load_applied(st, key);
    if (!applied) return fail(std::move(applied.error()));
    auto captured = domains::capture_impl::capture(st, key, selection, config.include_secrets,
                                                   config.plugin_intents, overrides);
    if (captured) present_as_applied(*captured, *applied);
    return captured;
  }

  Status apply_bundle(state::AppState& st, const StoredConfig& config, const crypto::Key& key,
                      const domains::RevisionManifest& local, const PendingBundle& bundle,
                      const domains::RevisionManifest* base, PendingWrite* staged_ahead) override {
    StoredConfig updated = config;  // the apply saves its outcome itself
    return apply::apply_bundle_locked(st, updated, key, base, local, bundle,
                                      {.staged_ahead = staged_ahead});
  }

  Status recover_import_journal(state::AppState& st, const StoredConfig& config,
                                const crypto::Key& key, const PendingBundle& bundle) override {
    StoredConfig updated = config;
    return apply::recover_import_journal(st, updated, key, bundle);
  }
};

}  // namespace

SyncModel& host_model() {
  static HostModel model;
  return model;
}

}  // namespace config_sync::engine
