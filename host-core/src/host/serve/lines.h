// Input lines of the transport: the request read from one line, what the serve loop does with
// a line, and the answers to lines that are not requests (parse failures, over-long lines).
//
// Answers are response lines (common/messages.h). Nothing here can fail: a bad line becomes its
// answer.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/messages.h"

namespace rpc {

struct JsonRpcRequest {
  std::optional<nlohmann::json> id;  // absent or null in the input: none
  std::string method;
  std::optional<nlohmann::json> params;  // absent or null in the input: none
};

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
