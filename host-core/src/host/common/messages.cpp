#include "common/messages.h"

#include "json/writer.h"

namespace rpc {

namespace {

using Value = ::json::Value;

void append_value(std::string& out, const Value& v) { ::json::append_compact(out, v); }

bool is_prepared(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kPreparedJsonSubtype;
}

}  // namespace

Value prepared_json(std::string_view text) {
  return Value::binary(Value::binary_t::container_type(text.begin(), text.end()),
                       kPreparedJsonSubtype);
}

std::string response_line(const JsonRpcResponse& r) {
  const auto* result = std::get_if<Value>(&r.outcome);
  const bool prepared = result && is_prepared(*result);
  // Most answers are small: one allocation instead of a chain of regrowths as the line fills.
  std::string out;
  out.reserve(prepared ? result->get_binary().size() + 64 : 256);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  append_value(out, r.id);
  if (prepared) {
    out += ",\"result\":";
    out.append(reinterpret_cast<const char*>(result->get_binary().data()),
               result->get_binary().size());
  } else if (result) {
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
