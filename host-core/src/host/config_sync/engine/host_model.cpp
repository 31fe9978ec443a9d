#include "config_sync/engine/host_model.h"

#include "config_sync/capture/capture.h"

namespace config_sync::engine {
namespace {

class HostModel final : public SyncModel {
 public:
  Result<domains::LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                                         const domains::CategorySelection& selection,
                                         const StoredConfig& config) override {
    const auto overrides = domains::ProjectIdentityOverrides::from_mappings(
        config.project_mappings, config.project_group_mappings);
    return domains::capture_impl::capture(st, key, selection, config.include_secrets,
                                          config.plugin_intents, overrides);
  }

  Status recover_import_journal(state::AppState&, const StoredConfig&, const crypto::Key&,
                                const PendingBundle&) override {
    return fail("CONFIG_SYNC_UNSUPPORTED", "configuration apply is not available");
  }
};

}  // namespace

SyncModel& host_model() {
  static HostModel model;
  return model;
}

}  // namespace config_sync::engine
