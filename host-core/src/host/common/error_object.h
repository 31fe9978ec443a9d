// The error object of a JSON-RPC response and its one constructor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace rpc {

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  // {"errorCode": word} for every error built by rpc_err; absent only for the parse error.
  std::optional<std::string> error_code;

  // The JSON object in declared key order: code, message, data (left out when absent).
  std::string to_json_text() const;
  // The same as a generic value (keys end up sorted; used where the error is embedded).
  nlohmann::json to_json() const;
};

JsonRpcError rpc_err(int64_t code, std::string message, std::string_view error_code);

// The parse error of the transport: code -32700 and no data.
JsonRpcError parse_error(std::string message);

}  // namespace rpc
