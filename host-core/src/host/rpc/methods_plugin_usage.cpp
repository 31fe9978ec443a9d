#include "rpc/methods_plugin_usage.h"

#include <spdlog/spdlog.h>

#include "plugins/usage.h"
#include "rpc/error_mappers.h"

namespace rpc::methods {

using nlohmann::json;

HandlerResult plugin_usage_list_turns(const state::SharedStateHandle& state, Outgoing&,
                                      json& params) {
  auto plugin_id = require_string(params, "pluginId");
  if (!plugin_id) return std::unexpected(std::move(plugin_id.error()));
  auto page = [&] {
    auto st = state->lock();
    return plugin_usage::list_turns_page(st->db.conn, params);
  }();
  if (!page) return std::unexpected(plugin_session_rpc_err(std::move(page.error())));
  const auto turns = page->find("turns");
  const size_t count = turns != page->end() && turns->is_array() ? turns->size() : 0;
  spdlog::debug("plugin usage rpc served method={} plugin_id={} count={}",
                "plugin.usage.listTurns", *plugin_id, count);
  return std::move(*page);
}

}  // namespace rpc::methods
