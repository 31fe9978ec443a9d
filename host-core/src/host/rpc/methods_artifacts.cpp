#include "rpc/methods_artifacts.h"

#include "json/params.h"
#include "turn/artifacts.h"

namespace rpc::methods {

using nlohmann::json;

HandlerResult artifacts_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::optional<std::string> session_id = ::json::get_string(params, "sessionId");
  const int64_t limit = ::json::get_i64(params, "limit").value_or(200);
  auto st = state->lock();
  auto listed = artifacts::list(st->db.conn, session_id, limit);
  if (!listed) return std::unexpected(internal(listed.error()));
  json out = json::array();
  for (const auto& a : *listed) out.push_back(a.to_json());
  return json{{"artifacts", std::move(out)}};
}

}  // namespace rpc::methods
