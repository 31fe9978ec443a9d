// The strict JSON reader: generic values and typed records.
//
// Everything that reads JSON from outside the process (request lines, transcript lines, side
// files, registry files, typed params) goes through here, so every reader applies the same rules
// and reports the same fixed texts:
//
//   * exactly one JSON value, optionally surrounded by white space (space, tab, CR, LF);
//     anything after it fails with "trailing characters";
//   * arrays and objects nest at most 127 levels deep (the outermost value is level 1); a
//     container on level 128 fails with "recursion limit exceeded";
//   * strings must be valid UTF-8 (escapes are decoded; a lone surrogate escape is refused);
//   * numbers keep their class: an integer without fraction or exponent is held as unsigned
//     (>= 0) or signed (< 0) 64-bit; anything else, or an integer outside both ranges, is a
//     double. "1.0" therefore stays a double and is written back as 1.0;
//   * in a generic value a repeated key keeps the last value.
//
// Every failure of a text read ends with " at line L column C" (1-based line, 1-based byte
// column of the offending or last consumed byte; column 0 for an empty text). Reads from an
// already parsed value carry no position.
//
// Typed records (read_record) add, on top:
//   * keys compared exactly after unescaping; unknown keys skipped with their value (the value
//     must still be well-formed), also when repeated; a record built with deny_unknown
//     refuses them instead: "unknown field `k`, expected one of `a`, `b`" (fields in declared
//     order; "expected `a`" for a single field, "there are no fields" for none);
//   * a known key given twice: "duplicate field `k`" (also when one of the values is null);
//   * a required key missing: "missing field `k`" (the first missing one in declared order);
//   * a value of the wrong kind: "invalid type: <what was found>, expected <what was wanted>",
//     e.g. "invalid type: string \"x\", expected struct MessageRecord" or
//     "invalid type: floating point `1.0`, expected u64"; an integer of the right class but
//     outside the field's range: "invalid value: integer `-1`, expected u64";
//   * the positional form, where the field list allows it: a JSON array read element by element in
//     declared field order, one element per field. An array may end early only where every
//     remaining field is marked `array_default` (those keep their member defaults), or, when
//     the record sets `array_defaults`, where no remaining field is required; otherwise
//     "invalid length N, expected struct X with M elements", N being the position of the first
//     remaining field that may not be left out. When long: "trailing characters" (text) or
//     "invalid length N, expected fewer elements in array" (parsed value).
//
// Presence of a record field:
//   required  - must be present. JSON null is a wrong type, except for a field of type Value,
//               where null is a value of its own.
//   optional  - std::optional<X>; missing or null leaves it empty ("null counts as absent").
//   defaulted - missing leaves the member's default (from the struct's initialiser); null is a
//               wrong type.
//
// Field value types: std::string, bool, any integral type (range-checked, named "i64", "u32",
// ...; fractions and exponents refused), double (any number), Value (anything),
// std::optional<X> inside containers (null allowed), std::vector<X> ("a sequence"),
// std::map<std::string, X> ("a map"), and nested records: any type X for which a function
// `const json::RecordFields<X>& json_record_fields(const X*)` is found by argument-dependent
// lookup.
//
// Example:
//   struct Msg { std::string id; std::optional<std::string> tool_name; bool is_error = false; };
//   const json::RecordFields<Msg>& json_record_fields(const Msg*) {
//     static const json::RecordFields<Msg> record_fields("Msg", {
//         json::required("id", &Msg::id),
//         json::optional("toolName", &Msg::tool_name),
//         json::defaulted("isError", &Msg::is_error)});
//     return record_fields;
//   }
//   Result<Msg> m = json::read_record<Msg>(line);            // text: positioned messages
//   Result<Msg> m2 = json::read_record<Msg>(value);          // parsed value: no positions
//
// Thread safety: all functions are pure; a RecordFields is immutable after construction and may
// be shared by any number of threads. Nothing here throws.
//
// Note: this header declares namespace ::json; do not alias nlohmann::json as `json` at
// global scope in files that include it (use json::Value).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace json {

using Value = nlohmann::json;

// A container that would sit on this level is refused ("recursion limit exceeded").
inline constexpr int kDepthLimit = 128;

// Parses a whole text as one generic value under the rules above.
Result<Value> parse(std::string_view text);

// The description used in "invalid type" texts for a value: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const Value& v);

// ---------------------------------------------------------------------------------------------
// Input: the source a record is read from (a text being parsed, or a parsed Value). Field
// readers drive it; callers normally only meet it in custom field readers. Every method
// reports failures with the fixed texts and, for text, the position suffix.
class Input {
 public:
  virtual ~Input() = default;

  // If the next value is null, consumes it and returns true; otherwise consumes nothing.
  virtual Result<bool> take_null() = 0;
  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // An integer (no fraction, no exponent) within [min, max]; `expected` names the type ("i64").
  virtual Status read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) = 0;
  virtual Status read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) = 0;
  // Any number, converted to double.
  virtual Status read_double(double& out) = 0;
  // Any value, as a generic Value.
  virtual Status read_value(Value& out) = 0;
  // Skips one well-formed value.
  virtual Status skip_value() = 0;

  // The next value must be an object; `expected` is used in the "invalid type" text.
  virtual Status begin_object(std::string_view expected) = 0;
  // Moves to the next member: true with its (unescaped) key, positioned before its value; false
  // after the closing brace has been consumed.
  virtual Result<bool> next_key(std::string& key) = 0;
  // The next value must be an array.
  virtual Status begin_array(std::string_view expected) = 0;
  // True when another element follows (positioned before it); false after the closing bracket.
  virtual Result<bool> next_element() = 0;

  // Starts a record: returns true for an object, false for an array (only when allow_array);
  // anything else fails with "invalid type: ..., expected <expected>".
  virtual Result<bool> begin_record(std::string_view expected, bool allow_array) = 0;
  // The error for an array record with more than `fields` elements.
  virtual Error too_many_elements(size_t fields) = 0;

  // An error with the given description at the current position (text: with the suffix).
  virtual Error error(std::string description) = 0;
};

// ---------------------------------------------------------------------------------------------
// Record field lists.

enum class Presence { kRequired, kOptional, kDefaulted };

namespace detail {

struct FieldCore {
  std::string key;
  Presence presence;
  std::function<Status(Input&, void*)> read;  // reads the field's value into the record
  bool array_default = false;                 // may be missing at the end of the positional form
};

struct FieldsCore {
  std::string name;      // "MessageRecord"
  std::string expected;  // "struct MessageRecord"
  std::vector<FieldCore> fields;
  bool allow_array = false;
  bool array_defaults = false;
  bool deny_unknown = false;
};

// Reads one record described by `core` into `record` (already default-constructed).
Status read_record_core(Input& in, const FieldsCore& core, void* record);

// Text and value inputs, for the templates below.
Status read_text(std::string_view text, const std::function<Status(Input&)>& body);
Status read_from_value(const Value& v, const std::function<Status(Input&)>& body);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

}  // namespace detail

template <class T>
class RecordFields;

template <class T>
concept Record = requires(const T* p) {
  { json_record_fields(p) } -> std::convertible_to<const RecordFields<T>&>;
};

// How a value of type M is read.
template <class M>
struct ValueReader;

template <>
struct ValueReader<std::string> {
  static Status read(Input& in, std::string& v) { return in.read_string(v); }
};
template <>
struct ValueReader<bool> {
  static Status read(Input& in, bool& v) { return in.read_bool(v); }
};
template <>
struct ValueReader<double> {
  static Status read(Input& in, double& v) { return in.read_double(v); }
};
template <>
struct ValueReader<Value> {
  static Status read(Input& in, Value& v) { return in.read_value(v); }
};
template <std::integral I>
requires(!std::same_as<I, bool>) struct ValueReader<I> {
  static Status read(Input& in, I& v) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      auto s = in.read_signed(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                              detail::integer_name<I>());
      if (s) v = static_cast<I>(x);
      return s;
    } else {
      uint64_t x = 0;
      auto s = in.read_unsigned(x, std::numeric_limits<I>::max(), detail::integer_name<I>());
      if (s) v = static_cast<I>(x);
      return s;
    }
  }
};
template <class X>
struct ValueReader<std::optional<X>> {
  static Status read(Input& in, std::optional<X>& v) {
    auto n = in.take_null();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n) {
      v.reset();
      return {};
    }
    return ValueReader<X>::read(in, v.emplace());
  }
};
template <class X>
struct ValueReader<std::vector<X>> {
  static Status read(Input& in, std::vector<X>& v) {
    if (auto s = in.begin_array("a sequence"); !s) return s;
    v.clear();
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto s = ValueReader<X>::read(in, v.emplace_back()); !s) return s;
    }
  }
};
template <class X>
struct ValueReader<std::map<std::string, X>> {
  static Status read(Input& in, std::map<std::string, X>& v) {
    if (auto s = in.begin_object("a map"); !s) return s;
    v.clear();
    std::string key;
    for (;;) {
      auto more = in.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      X x{};
      if (auto s = ValueReader<X>::read(in, x); !s) return s;
      v.insert_or_assign(key, std::move(x));
    }
  }
};
template <Record X>
struct ValueReader<X> {
  static Status read(Input& in, X& v) {
    return detail::read_record_core(in, json_record_fields(static_cast<const X*>(nullptr)).core(),
                                    &v);
  }
};

// One field of record T. Build with required / optional / defaulted / custom.
template <class T>
struct Field {
  detail::FieldCore core;
};

template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return {{std::string(key), Presence::kRequired, [member](Input& in, void* rec) {
             return ValueReader<M>::read(in, static_cast<T*>(rec)->*member);
           }}};
}

// Missing or null leaves the member empty.
template <class T, class X>
Field<T> optional(std::string_view key, std::optional<X> T::*member) {
  return {{std::string(key), Presence::kOptional, [member](Input& in, void* rec) {
             return ValueReader<std::optional<X>>::read(in, static_cast<T*>(rec)->*member);
           }}};
}

// Missing keeps the member's default; null is a wrong type.
template <class T, class M>
Field<T> defaulted(std::string_view key, M T::*member) {
  return {{std::string(key), Presence::kDefaulted, [member](Input& in, void* rec) {
             return ValueReader<M>::read(in, static_cast<T*>(rec)->*member);
           }}};
}

// A field with its own reader. With kOptional, a null is consumed before `read` is called
// and leaves the record untouched.
template <class T>
Field<T> custom(std::string_view key, Presence presence, std::function<Status(Input&, T&)> read) {
  return {{std::string(key), presence,
           [read = std::move(read), presence](Input& in, void* rec) -> Status {
             if (presence == Presence::kOptional) {
               auto n = in.take_null();
               if (!n) return std::unexpected(std::move(n.error()));
               if (*n) return {};
             }
             return read(in, *static_cast<T*>(rec));
           }}};
}

// Marks a field that the positional form may leave out at its end: when the array stops before
// it, the member keeps its default, provided every later field is marked as well (the read fails
// at the first one that is not).
template <class T>
Field<T> array_default(Field<T> field) {
  field.core.array_default = true;
  return field;
}

template <class T>
class RecordFields {
 public:
  struct Options {
    bool allow_array = false;     // accept the positional (array) form
    bool array_defaults = false;  // ... in which missing trailing non-required fields default
    bool deny_unknown = false;    // refuse keys the record does not declare
  };

  // `name` is the record's name as it appears in "expected struct <name>".
  RecordFields(std::string_view name, std::initializer_list<Field<T>> fields)
      : RecordFields(name, fields, Options{}) {}
  RecordFields(std::string_view name, std::initializer_list<Field<T>> fields, Options options) {
    core_.name = std::string(name);
    core_.expected = "struct " + core_.name;
    core_.allow_array = options.allow_array;
    core_.array_defaults = options.array_defaults;
    core_.deny_unknown = options.deny_unknown;
    for (const auto& f : fields) core_.fields.push_back(f.core);
  }

  const detail::FieldsCore& core() const { return core_; }

 private:
  detail::FieldsCore core_;
};

// Reads a record of type T from a whole text (T must be default-constructible).
template <Record T>
Result<T> read_record(std::string_view text) {
  T out{};
  const auto& core = json_record_fields(static_cast<const T*>(nullptr)).core();
  auto s =
      detail::read_text(text, [&](Input& in) { return detail::read_record_core(in, core, &out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads a record of type T from an already parsed value (no position suffixes). Only a Value
// binds here: a std::string argument is a text, never converted into a JSON string value.
template <Record T, class V>
requires std::same_as<V, Value> Result<T> read_record(const V& v) {
  T out{};
  const auto& core = json_record_fields(static_cast<const T*>(nullptr)).core();
  auto s = detail::read_from_value(
      v, [&](Input& in) { return detail::read_record_core(in, core, &out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads any supported value type M (e.g. std::vector<MessageRecord>) from a whole text.
template <class M>
Result<M> read_as(std::string_view text) {
  M out{};
  auto s = detail::read_text(text, [&](Input& in) { return ValueReader<M>::read(in, out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads any supported value type M from a parsed value.
template <class M, class V>
requires std::same_as<V, Value> Result<M> read_as(const V& v) {
  M out{};
  auto s = detail::read_from_value(v, [&](Input& in) { return ValueReader<M>::read(in, out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace json
