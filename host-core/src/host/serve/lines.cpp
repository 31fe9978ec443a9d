#include "serve/lines.h"

#include <cstdint>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace rpc {

using Value = ::json::Value;

// Found by argument-dependent lookup from the reader's templates.
const ::json::RecordFields<JsonRpcRequest>& json_record_fields(const JsonRpcRequest*) {
  static const ::json::RecordFields<JsonRpcRequest> record_fields(
      "JsonRpcRequest",
      {::json::optional("id", &JsonRpcRequest::id),
       ::json::required("method", &JsonRpcRequest::method),
       ::json::optional("params", &JsonRpcRequest::params)},
      {.allow_array = true});
  return record_fields;
}

namespace {

std::string parse_failure_answer(const std::string& description) {
  return response_line(JsonRpcResponse{nullptr, parse_error("parse error: " + description)});
}

}  // namespace

LineOutcome handle_line(std::string_view line) {
  // Check the encoding before anything else: trimming and parsing assume valid UTF-8, and a
  // line in another encoding is the sender's mistake, not a reason to stop serving.
  if (auto bad = text::check_utf8(line); !bad) return parse_failure_answer(bad.error().message);
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return NoAnswer{};
  Result<JsonRpcRequest> req = ::json::read_record<JsonRpcRequest>(trimmed);
  if (!req) return parse_failure_answer(req.error().message);
  if (!req->id) return NoAnswer{};
  IncomingRequest in;
  in.id = std::move(*req->id);
  in.method = std::move(req->method);
  in.params = req->params ? std::move(*req->params) : Value::object();
  return in;
}

namespace {

constexpr size_t kPeekWindow = 2048;

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ascii_ws(s[i])) ++i;
  return i;
}

Value scan_id(std::string_view w) {
  size_t from = 0;
  size_t colon = std::string_view::npos;
  while (true) {
    size_t at = w.find("\"id\"", from);
    if (at == std::string_view::npos) return nullptr;
    size_t i = skip_ws(w, at + 4);
    if (i < w.size() && w[i] == ':') {
      colon = i;
      break;
    }
    from = at + 1;
  }
  size_t i = skip_ws(w, colon + 1);
  if (i >= w.size()) return nullptr;
  if (w[i] == '"') {
    std::string raw;
    for (size_t j = i + 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == '"') {
        if (!text::is_valid_utf8(raw)) return nullptr;
        return Value(std::move(raw));
      }
      if (c == '\\') {
        if (j + 1 >= w.size()) return nullptr;
        raw += c;
        raw += w[++j];
        continue;
      }
      raw += c;
    }
    return nullptr;  // no closing quote inside the window
  }
  if (w.substr(i, 4) == "null") return nullptr;
  bool negative = false;
  size_t j = i;
  if (w[j] == '-') {
    negative = true;
    ++j;
  }
  size_t digits_start = j;
  // Accumulate as a negative number so that the smallest int64 fits.
  int64_t value = 0;
  while (j < w.size() && w[j] >= '0' && w[j] <= '9') {
    int d = w[j] - '0';
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return nullptr;
    value = value * 10 - d;
    ++j;
  }
  if (j == digits_start) return nullptr;
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return nullptr;
    value = -value;
  }
  return Value(value);
}

}  // namespace

Value peek_jsonrpc_id(std::string_view text) {
  std::string_view window = text;
  if (text.size() > kPeekWindow) {
    window = text.substr(0, kPeekWindow);
    // A cut inside a multi-byte character: take the whole retained text instead, as the rule
    // for the window says. Byte kPeekWindow being a continuation byte means exactly that.
    if ((static_cast<unsigned char>(text[kPeekWindow]) & 0xC0) == 0x80) window = text;
  }
  Result<Value> whole = ::json::parse(window);
  if (whole) {
    if (whole->is_object()) {
      auto it = whole->find("id");
      if (it != whole->end()) return *it;
    }
    return nullptr;
  }
  return scan_id(window);
}

std::string too_long_answer(const Value& peeked_id) {
  return response_line(
      JsonRpcResponse{peeked_id, rpc_err(1002, "request line exceeds 64 MiB", "LIMIT_EXCEEDED")});
}

}  // namespace rpc
