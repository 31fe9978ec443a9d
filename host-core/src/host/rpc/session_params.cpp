#include "rpc/session_params.h"

#include "json/params.h"
#include "rpc/handler.h"
#include "sessions/vocabulary.h"
#include "text/whitespace.h"

namespace rpc {

namespace {

JsonRpcError invalid(std::string message) {
  return rpc_err(1002, std::move(message), "INVALID_PARAMS");
}

}  // namespace

Param<std::optional<std::string>> thinking_level_param(const nlohmann::json& params) {
  const nlohmann::json* v = ::json::member(params, "thinkingLevel");
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid("thinkingLevel must be a string"));
  const auto& level = v->get_ref<const std::string&>();
  if (auto ok = sessions::validate_thinking_level(level); !ok)
    return std::unexpected(invalid(ok.error().message));
  return std::optional<std::string>(level);
}

Param<std::optional<std::string>> permission_parent_param(const nlohmann::json& params) {
  const nlohmann::json* v = ::json::member(params, "inheritPermissionFromSessionId");
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(invalid("inheritPermissionFromSessionId must be a string"));
  const auto& id = v->get_ref<const std::string&>();
  if (text::is_blank(id))
    return std::unexpected(invalid("inheritPermissionFromSessionId must not be empty"));
  return std::optional<std::string>(id);
}

Param<sessions::UiMessage> message_param(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* v = ::json::member(params, key);
  if (!v) return std::unexpected(required(key));
  auto m = sessions::read_ui_message(*v);
  if (!m) return std::unexpected(invalid_params(m.error()));
  return std::move(*m);
}

Param<std::vector<sessions::UiMessage>> messages_param(const nlohmann::json& params,
                                                       std::string_view key) {
  const nlohmann::json* v = ::json::member(params, key);
  if (!v) return std::unexpected(required(key));
  auto m = sessions::read_ui_messages(*v);
  if (!m) return std::unexpected(invalid_params(m.error()));
  return std::move(*m);
}

}  // namespace rpc
