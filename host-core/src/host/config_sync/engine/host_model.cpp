#include "config_sync/engine/host_model.h"

#include "timestamps.h"

namespace config_sync::engine {
namespace {

class EmptyModel final : public SyncModel {
 public:
  Result<domains::LocalSnapshot> capture(state::AppState&, const crypto::Key&,
                                         const domains::CategorySelection&,
                                         const StoredConfig&) override {
    domains::LocalSnapshot snapshot;
    snapshot.manifest.created_at = db::now_rfc3339_offset();
    return snapshot;
  }

  Status recover_import_journal(state::AppState&, const StoredConfig&, const crypto::Key&,
                                const PendingBundle&) override {
    return fail("CONFIG_SYNC_UNSUPPORTED", "configuration apply is not available");
  }
};

}  // namespace

SyncModel& host_model() {
  static EmptyModel model;
  return model;
}

}  // namespace config_sync::engine
