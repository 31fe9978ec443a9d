#include "rpc/methods_plugin_sessions.h"

#include "plugins/sessions/import.h"
#include "plugins/sessions/queries.h"
#include "rpc/error_mappers.h"

namespace rpc::methods {

using nlohmann::json;

namespace {
using Operation = Result<json> (*)(db::model::Database&, std::string_view, const json&);

struct Window {
  state::RateWindow state::AppState::*window;
  uint32_t limit;
  const char* refusal;
};

HandlerResult run(const state::SharedStateHandle& state, const json& params, Operation op,
                  const Window* window = nullptr) {
  auto plugin_id = require_string(params, "pluginId");
  if (!plugin_id) return std::unexpected(std::move(plugin_id.error()));
  auto st = state->lock();
  // The window and the operation share one hold of the lock, so simultaneous calls of one
  // plug-in are counted exactly.
  if (window != nullptr && !((*st).*(window->window)).allowed(*plugin_id, window->limit)) {
    return std::unexpected(rpc_err(1006, window->refusal, "RATE_LIMITED"));
  }
  auto answer = op(st->db, *plugin_id, params);
  if (!answer) return std::unexpected(plugin_session_rpc_err(std::move(answer.error())));
  return std::move(*answer);
}

const Window kImportWindow{&state::AppState::plugin_import_rate, state::kPluginImportLimit,
                           "plugin import rate exceeded"};
const Window kBatchWindow{&state::AppState::plugin_import_batch_rate,
                          state::kPluginImportBatchLimit, "plugin batch import rate exceeded"};
const Window kDeleteWindow{&state::AppState::plugin_delete_rate, state::kPluginDeleteLimit,
                           "plugin delete rate exceeded"};

Result<json> import_batch(db::model::Database& db, std::string_view plugin_id,
                          const json& params) {
  return plugin_sessions::import_batch(db, plugin_id, params, batch_failure_words);
}

}  // namespace

HandlerResult plugin_session_import(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  return run(state, params, plugin_sessions::import, &kImportWindow);
}

HandlerResult plugin_session_import_batch(const state::SharedStateHandle& state, Outgoing&,
                                          json& params) {
  return run(state, params, import_batch, &kBatchWindow);
}

HandlerResult plugin_session_list(const state::SharedStateHandle& state, Outgoing&,
                                  json& params) {
  return run(state, params, plugin_sessions::list);
}

HandlerResult plugin_session_get(const state::SharedStateHandle& state, Outgoing&, json& params) {
  return run(state, params, plugin_sessions::get);
}

HandlerResult plugin_session_list_messages(const state::SharedStateHandle& state, Outgoing&,
                                           json& params) {
  return run(state, params, plugin_sessions::list_messages);
}

HandlerResult plugin_session_rename(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  return run(state, params, plugin_sessions::rename);
}

HandlerResult plugin_session_delete(const state::SharedStateHandle& state, Outgoing&,
                                    json& params) {
  return run(state, params, plugin_sessions::delete_session, &kDeleteWindow);
}

}  // namespace rpc::methods
