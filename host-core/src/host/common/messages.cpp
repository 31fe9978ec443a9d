#include "common/messages.h"

#include "json/writer.h"

namespace rpc {

namespace {

using Value = ::json::Value;

void append_value(std::string& out, const Value& v) { ::json::append_compact(out, v); }

}  // namespace

std::string response_line(const JsonRpcResponse& r) {
  // Most answers are small: one allocation instead of a chain of regrowths as the line fills.
  std::string out;
  out.reserve(256);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  append_value(out, r.id);
  if (const auto* result = std::get_if<Value>(&r.outcome)) {
    out += ",\"result\":";
    append_value(out, *result);
  } else {
    out += ",\"error\":";
    out += std::get<JsonRpcError>(r.outcome).to_json_text();
  }
  out += "}\n";
  return out;
}

std::string notification_line(std::string_view method, const Value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  ::json::append_string(out, method);
  out += ",\"params\":";
  append_value(out, params);
  out += "}\n";
  return out;
}

}  // namespace rpc
