// JSON-RPC records the host writes: the response and notification lines.
//
// Outgoing lines are compact JSON with the record's own members in declared order and a final
// line feed; the generic values they carry (id, result, params) are written with object keys in
// ascending byte order. Serialisation cannot fail: a string holding invalid UTF-8 is written with
// U+FFFD in place of the bad bytes.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error_object.h"

namespace rpc {

// A result that is already compact JSON text, prepared once for a large answer that never
// changes: a binary value of subtype kPreparedJsonSubtype, which response_line writes as the
// text it holds instead of as bytes. Nothing else in the host builds binary values (JSON read
// from text never holds one). `text` must be one complete, valid, compact JSON value.
inline constexpr std::uint64_t kPreparedJsonSubtype = 0x7e;
nlohmann::json prepared_json(std::string_view text);

struct JsonRpcResponse {
  nlohmann::json id;  // null for an answer to a line that failed to parse
  std::variant<nlohmann::json, JsonRpcError> outcome;
};

// The response line: {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":{…}}, plus "\n".
std::string response_line(const JsonRpcResponse& r);

// The notification line: {"jsonrpc":"2.0","method":…,"params":…}, plus "\n".
std::string notification_line(std::string_view method, const nlohmann::json& params);

}  // namespace rpc
