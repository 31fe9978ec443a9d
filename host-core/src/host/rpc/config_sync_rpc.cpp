#include "rpc/config_sync_rpc.h"

#include <string>

#include "config_sync/engine/coordinator.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/host_model.h"

namespace rpc {

namespace config_sync_rpc {

Result<nlohmann::json> handle(const nlohmann::json& params, const state::SharedStateHandle& state,
                              std::string_view method, Outgoing& notifications) {
  namespace handlers = config_sync::engine::handlers;
  config_sync::engine::SyncModel& model = config_sync::engine::host_model();
  // Params that are not an object count as an object without members.
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const nlohmann::json& p = params.is_object() ? params : kNoParams;

  if (method == "configSync.getState") return handlers::get_state(state, model);
  if (method == "configSync.pause") return handlers::pause(state, p, model);
  if (method == "configSync.test") return handlers::test(state, p);
  if (method == "configSync.configure") return handlers::configure(state, p, model);
  if (method == "configSync.unlock") return handlers::unlock(state, p, model);
  if (method == "configSync.changePassword") return handlers::change_password(state, p, model);
  if (method == "configSync.disconnect") return handlers::disconnect(state, model);
  if (method == "configSync.approve") return handlers::approve(state, p, notifications, model);
  if (method == "configSync.reject") return handlers::reject(state, p, notifications, model);
  if (method == "configSync.mapProject") return handlers::map_project(state, p, model);
  if (method == "configSync.listHistory") return handlers::list_history(state);
  if (method == "configSync.restore") return handlers::restore(state, p, notifications, model);
  if (method == "configSync.syncNow") {
    return config_sync::engine::coordinator::sync_now(*state, notifications, model);
  }
  return fail("CONFIG_SYNC_INVALID", "unknown config sync method");
}

}  // namespace config_sync_rpc

}  // namespace rpc
