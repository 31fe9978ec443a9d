// JSON writers: compact (generic values, keys sorted), pretty, canonical, and a streaming writer
// for records whose keys come in declared order.
//
// Shared rules of every writer:
//   * strings: only the quotation mark, the reverse solidus and control characters below U+0020
//     are escaped; \b \t \n \f \r use their short forms, the other controls \u00xx with
//     lower-case hex digits. DEL, the solidus and every non-ASCII character are written raw.
//   * a string (or key) holding invalid UTF-8 is written with each maximal invalid subpart
//     replaced by U+FFFD, so a writer never fails and never emits invalid UTF-8;
//   * generic objects are written with their keys in ascending byte order (the order nlohmann's
//     std::map keeps); arrays in their order;
//   * integers in plain decimal; doubles as the shortest text that reads back as the same
//     double, laid out as: digits with a decimal point when the point falls within 16 digits of
//     the start ("1.0", "0.25", "1000000000000000.0", "0.0001"), else "1e16", "1.5e-7";
//     NaN and infinities (which JSON cannot hold) as null.
//   * no writer has a depth limit.
//
// Pretty form: two-space indent, members as `"key": value`, each element on its own line,
// empty containers as {} and [], no final newline.
//
// Compact form: no white space between tokens. It is also the least-escaping form: nothing
// beyond the escapes listed above is ever produced.
//
// Canonical form (for digests): the compact form above; byte-for-byte stable across devices.
//
// Thread safety: pure functions; a Writer is owned by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json {

using Value = nlohmann::json;

// Appends `s` as a JSON string (with quotes).
void append_string(std::string& out, std::string_view s);
// Appends a double in the form described above.
void append_double(std::string& out, double d);
// The length of the compact text Writer::byte_array writes for `bytes`: brackets, a comma
// between two elements, one to three digits each.
size_t byte_array_text_size(std::span<const uint8_t> bytes);

void append_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);

void append_pretty(std::string& out, const Value& v);
std::string to_pretty(const Value& v);

std::string to_canonical(const Value& v);

// Streaming writer into a caller-owned byte buffer, for records with declared key order.
// Commas, colons and (in pretty style) line breaks and indentation are inserted automatically;
// the caller only states structure. Misuse (a value without a key inside an object, unbalanced
// ends) is a programming error and is not checked at run time beyond a debug assertion.
//
//   std::string buf;
//   json::Writer w(buf);
//   w.begin_object().key("id").string(id).key("blocks").value(blocks).end_object();
class Writer {
 public:
  enum class Style { kCompact, kPretty };

  explicit Writer(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(int64_t i);
  Writer& unsigned_integer(uint64_t u);
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  // An array of small unsigned integers (raw bytes kept as JSON numbers), written exactly as
  // begin_array, unsigned_integer for each and end_array would write it, in one pass.
  Writer& byte_array(std::span<const uint8_t> bytes);
  // A generic value (keys sorted; in pretty style it is indented to fit).
  Writer& value(const Value& v);
  // Already serialised JSON, inserted verbatim (the caller vouches for it).
  Writer& raw(std::string_view json_text);

  // Shorthands: key followed by a value.
  Writer& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& field(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& field(std::string_view k, const Value& v) { return key(k).value(v); }
  // bool, or any integer type (written in decimal).
  template <std::integral I>
  Writer& field(std::string_view k, I i) {
    key(k);
    if constexpr (std::is_same_v<I, bool>) {
      return boolean(i);
    } else if constexpr (std::is_signed_v<I>) {
      return integer(static_cast<int64_t>(i));
    } else {
      return unsigned_integer(static_cast<uint64_t>(i));
    }
  }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    bool empty = true;
  };
  std::string& out_;
  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace json
