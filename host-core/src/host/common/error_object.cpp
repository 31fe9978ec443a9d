#include "common/error_object.h"

#include <nlohmann/json.hpp>

namespace rpc {

namespace {
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string JsonRpcError::to_json_text() const {
  std::string out = "{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  out += json_string(message);
  if (error_code) {
    out += ",\"data\":{\"errorCode\":";
    out += json_string(*error_code);
    out += '}';
  }
  out += '}';
  return out;
}

nlohmann::json JsonRpcError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = code;
  j["message"] = message;
  if (error_code) j["data"] = nlohmann::json{{"errorCode", *error_code}};
  return j;
}

JsonRpcError rpc_err(int64_t code, std::string message, std::string_view error_code) {
  return JsonRpcError{code, std::move(message), std::string(error_code)};
}

JsonRpcError parse_error(std::string message) {
  return JsonRpcError{-32700, std::move(message), std::nullopt};
}

}  // namespace rpc
