// JSON-RPC records on the wire: the request read from one input line, and the response and
// notification lines the host writes.
//
// Outgoing lines are compact JSON with the record's own members in declared order and a final
// line feed; the generic values they carry (id, result, params) are written with object keys in
// ascending byte order. Serialisation cannot fail: a string holding invalid UTF-8 is written with
// U+FFFD in place of the bad bytes.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "serve/error_object.h"

namespace rpc {

struct JsonRpcRequest {
  std::optional<nlohmann::json> id;  // absent or null in the input: none
  std::string method;
  std::optional<nlohmann::json> params;  // absent or null in the input: none
};

struct JsonRpcResponse {
  nlohmann::json id;  // null for an answer to a line that failed to parse
  std::variant<nlohmann::json, JsonRpcError> outcome;
};

// The response line: {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":{…}}, plus "\n".
std::string response_line(const JsonRpcResponse& r);

// The notification line: {"jsonrpc":"2.0","method":…,"params":…}, plus "\n".
std::string notification_line(std::string_view method, const nlohmann::json& params);

// A request to run, taken from one input line.
struct IncomingRequest {
  nlohmann::json id;  // never null
  std::string method;
  nlohmann::json params;  // an empty object when the request had none
};

// What one input line asks of the serve loop: run a request, queue an answer at once, or
// nothing (an empty line, or a request without id).
struct NoAnswer {};
using LineOutcome = std::variant<NoAnswer, IncomingRequest, std::string /* answer line */>;

// Line handling: trims Unicode white space (the line feed and a carriage return included),
// ignores an empty line, parses the rest as a request (object or three-element array) and
// answers a failure with -32700, id null and "parse error: " + the reader's description.
// Input that is not valid UTF-8 is such a parse failure, never a fatal read error.
LineOutcome handle_line(std::string_view line);

// The id found near the start of an over-long line, or null. Parses the first 2,048 bytes
// (the whole text when that cut would split a character) as JSON; when that fails, scans them
// for the first `"id"` member and reads a string (raw, escapes kept), `null` or an integer.
nlohmann::json peek_jsonrpc_id(std::string_view text);

// The answer to an over-long line: 1002 LIMIT_EXCEEDED "request line exceeds 64 MiB".
std::string too_long_answer(const nlohmann::json& peeked_id);

}  // namespace rpc
