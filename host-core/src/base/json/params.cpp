#include "json/params.h"

namespace json {

const Value* member(const Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto& obj = params.get_ref<const Value::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

std::optional<int64_t> as_i64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> get_string(const Value& params, std::string_view key) {
  const Value* v = member(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> get_i64(const Value& params, std::string_view key) {
  const Value* v = member(params, key);
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<uint64_t> get_u64(const Value& params, std::string_view key) {
  const Value* v = member(params, key);
  return v ? as_u64(*v) : std::nullopt;
}

std::optional<bool> get_bool(const Value& params, std::string_view key) {
  const Value* v = member(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<std::string>> get_string_list(const Value& params, std::string_view key) {
  const Value* v = member(params, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> get_strict_string_list(const Value& params,
                                                               std::string_view key) {
  const Value* v = member(params, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace json
