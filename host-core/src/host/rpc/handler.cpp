#include "rpc/handler.h"

#include "json/params.h"
#include "text/whitespace.h"

namespace rpc {

JsonRpcError required(std::string_view key) {
  return rpc_err(1002, std::string(key) + " required", "INVALID_PARAMS");
}

std::expected<std::string, JsonRpcError> require_string(const nlohmann::json& params,
                                                        std::string_view key) {
  if (auto s = json::get_string(params, key)) return std::move(*s);
  return std::unexpected(required(key));
}

std::expected<std::string, JsonRpcError> require_text(const nlohmann::json& params,
                                                      std::string_view key) {
  auto s = json::get_string(params, key);
  if (!s || text::is_blank(*s)) return std::unexpected(required(key));
  return std::move(*s);
}

std::expected<std::string, JsonRpcError> require_id(const nlohmann::json& params) {
  return require_string(params, "id");
}

JsonRpcError internal(const Error& e) { return rpc_err(1000, shown_text(e), "INTERNAL"); }

JsonRpcError invalid_params(const Error& e) {
  return rpc_err(1002, shown_text(e), "INVALID_PARAMS");
}

std::expected<std::optional<nlohmann::json>, JsonRpcError> read_settings(db::model::Database& db) {
  auto stored = db.read_app_settings();
  if (!stored) return std::unexpected(internal(stored.error()));
  return std::move(*stored);
}

}  // namespace rpc
