// Lenient, by-key access to a generic value, as request handlers read their `params`.
//
// Unlike the record reader these never fail: a value of the wrong form counts as absent, and the
// caller decides what absence means (for a required key, typically "<key> required").
//   * a `params` that is not an object behaves as an object without keys;
//   * keys are matched exactly;
//   * JSON null is absent for every accessor except member().
// Number classes are kept apart: get_i64 accepts only an integer (written without fraction or
// exponent) within the signed 64-bit range; get_u64 only a non-negative one.
//
// Thread safety: pure functions over const values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

using Value = nlohmann::json;

// The member's value (null included), or nullptr when `params` is not an object or lacks `key`.
const Value* member(const Value& params, std::string_view key);

// The value itself as an integer of the given class, or none.
std::optional<int64_t> as_i64(const Value& v);
std::optional<uint64_t> as_u64(const Value& v);

std::optional<std::string> get_string(const Value& params, std::string_view key);
std::optional<int64_t> get_i64(const Value& params, std::string_view key);
std::optional<uint64_t> get_u64(const Value& params, std::string_view key);
std::optional<bool> get_bool(const Value& params, std::string_view key);
// An array: its string elements in order, other elements skipped. Anything else: none.
std::optional<std::vector<std::string>> get_string_list(const Value& params, std::string_view key);
// An array whose elements are all strings; anything else (one non-string element too): none.
std::optional<std::vector<std::string>> get_strict_string_list(const Value& params,
                                                               std::string_view key);

}  // namespace json
