// The strict reader: a small recursive-descent parser over the text (TextInput), a walker over
// parsed values (ValueInput), and the record loop shared by both.
#include "json/reader.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/writer.h"
#include "text/utf8.h"

namespace json {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, controls and every
// non-ASCII byte (which needs validation).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_integer_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

// Integer checks shared by both inputs. `v` is a number of any class.
Status check_signed(const Value& v, int64_t& out, int64_t min, int64_t max,
                    std::string_view expected, const std::function<Error(std::string)>& error) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (max >= 0 && u <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return std::unexpected(error(invalid_integer_value(v, expected)));
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= min && i <= max) {
      out = i;
      return {};
    }
    return std::unexpected(error(invalid_integer_value(v, expected)));
  }
  return std::unexpected(error(invalid_type(v, expected)));
}

Status check_unsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view expected,
                      const std::function<Error(std::string)>& error) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= max) {
      out = u;
      return {};
    }
    return std::unexpected(error(invalid_integer_value(v, expected)));
  }
  if (v.is_number_integer()) {
    // A value built in code holds a non-negative integer as signed; text never does.
    const int64_t i = v.get<int64_t>();
    if (i >= 0 && static_cast<uint64_t>(i) <= max) {
      out = static_cast<uint64_t>(i);
      return {};
    }
    return std::unexpected(error(invalid_integer_value(v, expected)));
  }
  return std::unexpected(error(invalid_type(v, expected)));
}

// ---------------------------------------------------------------------------------------------
class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text) : t_(text) {}

  // Fails unless only white space is left.
  Status finish() {
    skip_ws();
    if (p_ < t_.size()) return std::unexpected(error_at(p_, "trailing characters"));
    return {};
  }

  Status parse_value(Value& out) {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
    char c = t_[p_];
    switch (c) {
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case '"':
        out = Value(Value::value_t::string);
        return parse_string(out.get_ref<std::string&>());
      case 't':
        if (auto s = literal("true"); !s) return s;
        out = true;
        return {};
      case 'f':
        if (auto s = literal("false"); !s) return s;
        out = false;
        return {};
      case 'n':
        if (auto s = literal("null"); !s) return s;
        out = nullptr;
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(&out);
        return std::unexpected(error_at(p_, "expected value"));
    }
  }

  // --- Input ---
  Result<bool> take_null() override {
    skip_ws();
    if (p_ < t_.size() && t_[p_] == 'n') {
      if (auto s = literal("null"); !s) return std::unexpected(std::move(s.error()));
      return true;
    }
    return false;
  }

  Status read_string(std::string& out) override {
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '"') {
      out.clear();
      return parse_string(out);
    }
    return mismatch("a string");
  }

  Status read_bool(bool& out) override {
    skip_ws();
    if (p_ < t_.size() && (t_[p_] == 't' || t_[p_] == 'f')) {
      Value v;
      if (auto s = parse_value(v); !s) return s;
      out = v.get<bool>();
      return {};
    }
    return mismatch("a boolean");
  }

  Status read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) override {
    Value v;
    if (auto s = scalar_or_mismatch(v, expected); !s) return s;
    return check_signed(v, out, min, max, expected, [this](std::string d) { return error(d); });
  }

  Status read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) override {
    if (quick_unsigned(out, max)) return {};
    Value v;
    if (auto s = scalar_or_mismatch(v, expected); !s) return s;
    return check_unsigned(v, out, max, expected, [this](std::string d) { return error(d); });
  }

  Status read_double(double& out) override {
    Value v;
    if (auto s = scalar_or_mismatch(v, "f64"); !s) return s;
    if (!v.is_number()) return std::unexpected(error(invalid_type(v, "f64")));
    out = v.get<double>();
    return {};
  }

  Status read_value(Value& out) override { return parse_value(out); }

  // Checks one value as parse_value does (same rules, same errors) without building it, so a
  // skipped member costs no allocation beyond a reused scratch string. Well-formed text takes
  // the quick scan; anything it does not accept is checked again by the full rules, which give
  // the error.
  Status skip_value() override {
    if (quick_skip()) return {};
    return checked_skip();
  }

  Status checked_skip() {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
    switch (t_[p_]) {
      case '{':
        return skip_container('{', '}', "EOF while parsing an object");
      case '[':
        return skip_container('[', ']', "EOF while parsing a list");
      case '"':
        return skip_string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9')) return parse_number(nullptr);
        return std::unexpected(error_at(p_, "expected value"));
    }
  }

  Status begin_object(std::string_view expected) override {
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '{') return open('{');
    return mismatch(expected);
  }

  Result<bool> next_key(std::string& key) override {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing an object"));
    if (first_.back()) {
      if (t_[p_] == '}') return close();
    } else {
      if (t_[p_] == '}') return close();
      if (t_[p_] != ',') return std::unexpected(error_at(p_, "expected `,` or `}`"));
      ++p_;
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
      if (t_[p_] == '}') return std::unexpected(error_at(p_, "trailing comma"));
    }
    if (t_[p_] != '"') return std::unexpected(error_at(p_, "key must be a string"));
    key.clear();
    if (auto s = parse_string(key); !s) return std::unexpected(std::move(s.error()));
    if (auto s = colon(); !s) return std::unexpected(std::move(s.error()));
    first_.back() = false;
    return true;
  }

  Status begin_array(std::string_view expected) override {
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '[') return open('[');
    return mismatch(expected);
  }

  Result<bool> next_element() override {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a list"));
    if (t_[p_] == ']') return close();
    if (!first_.back()) {
      if (t_[p_] != ',') return std::unexpected(error_at(p_, "expected `,` or `]`"));
      ++p_;
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
      if (t_[p_] == ']') return std::unexpected(error_at(p_, "trailing comma"));
    }
    first_.back() = false;
    return true;
  }

  Result<bool> begin_record(std::string_view expected, bool allow_array) override {
    skip_ws();
    if (p_ < t_.size()) {
      if (t_[p_] == '{') {
        if (auto s = open('{'); !s) return std::unexpected(std::move(s.error()));
        return true;
      }
      if (t_[p_] == '[' && allow_array) {
        if (auto s = open('['); !s) return std::unexpected(std::move(s.error()));
        return false;
      }
    }
    auto s = mismatch(expected);
    return std::unexpected(std::move(s.error()));
  }

  Error too_many_elements(size_t) override { return error_at(p_, "trailing characters"); }

  Error error(std::string description) override {
    return error_at(p_ == 0 ? 0 : p_ - 1, std::move(description));
  }

 private:
  void skip_ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }

  // Plain decimal digits that make an integer within [0, max] are read in place: byte arrays
  // hold millions of them, and the full path builds a generic value for each. Anything else (a
  // sign, a fraction, an exponent, a leading zero, too many digits, a value above max) consumes
  // nothing here and takes the full rules, which give the error.
  bool quick_unsigned(uint64_t& out, uint64_t max) {
    const size_t n = t_.size();
    size_t i = p_;
    while (i < n && is_ws(t_[i])) ++i;
    auto digit = [&](size_t k) { return k < n && t_[k] >= '0' && t_[k] <= '9'; };
    if (!digit(i)) return false;
    uint64_t v = 0;
    if (t_[i] == '0') {
      ++i;
    } else {
      // 19 digits never overflow 64 bits; a 20th is left to the full path.
      for (const size_t start = i; digit(i) && i - start < 19; ++i)
        v = v * 10 + static_cast<unsigned>(t_[i] - '0');
    }
    if (digit(i) || (i < n && (t_[i] == '.' || t_[i] == 'e' || t_[i] == 'E'))) return false;
    if (v > max) return false;
    p_ = i;
    out = v;
    return true;
  }

  // " at line L column C" for the byte at `index` (clamped to the last byte).
  Error error_at(size_t index, std::string description) {
    size_t line = 1, line_start = 0;
    size_t end = std::min(index, t_.size());
    for (size_t i = 0; i < end; ++i) {
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    size_t column = t_.empty() ? 0 : std::min(index, t_.size() - 1) + 1 - line_start;
    return err(fmt::format("{} at line {} column {}", description, line, column));
  }

  Error eof_error(std::string description) {
    return error_at(t_.empty() ? 0 : t_.size() - 1, std::move(description));
  }

  // A wrong kind of value where `expected` was wanted. Containers are reported at their opening
  // bracket; scalars are read first and reported after them.
  Status mismatch(std::string_view expected) {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
    if (t_[p_] == '{')
      return std::unexpected(error_at(p_, fmt::format("invalid type: map, expected {}", expected)));
    if (t_[p_] == '[') {
      return std::unexpected(
          error_at(p_, fmt::format("invalid type: sequence, expected {}", expected)));
    }
    Value v;
    if (auto s = parse_value(v); !s) return s;
    return std::unexpected(error(invalid_type(v, expected)));
  }

  // Reads a scalar into `v`; a container is a mismatch.
  Status scalar_or_mismatch(Value& v, std::string_view expected) {
    skip_ws();
    if (p_ < t_.size() && (t_[p_] == '{' || t_[p_] == '[')) return mismatch(expected);
    return parse_value(v);
  }

  Status literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
      if (t_[p_] != c) return std::unexpected(error_at(p_, "expected ident"));
      ++p_;
    }
    return {};
  }

  Status colon() {
    skip_ws();
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing an object"));
    if (t_[p_] != ':') return std::unexpected(error_at(p_, "expected `:`"));
    ++p_;
    return {};
  }

  // Enters a container at t_[p_] for the streaming record interface.
  Status open(char) {
    if (depth_ + 1 >= kDepthLimit) return std::unexpected(error_at(p_, "recursion limit exceeded"));
    ++depth_;
    ++p_;
    first_.push_back(true);
    return {};
  }

  Result<bool> close() {
    ++p_;
    --depth_;
    first_.pop_back();
    return false;
  }

  Status parse_object(Value& out) {
    if (depth_ + 1 >= kDepthLimit) return std::unexpected(error_at(p_, "recursion limit exceeded"));
    ++depth_;
    ++p_;
    out = Value(Value::value_t::object);
    auto& obj = out.get_ref<Value::object_t&>();
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      --depth_;
      return {};
    }
    std::string key;
    for (;;) {
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing an object"));
      if (t_[p_] != '"') return std::unexpected(error_at(p_, "key must be a string"));
      key.clear();
      if (auto s = parse_string(key); !s) return s;
      if (auto s = colon(); !s) return s;
      Value& slot = obj[key];
      if (auto s = parse_value(slot); !s) return s;
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing an object"));
      if (t_[p_] == '}') {
        ++p_;
        --depth_;
        return {};
      }
      if (t_[p_] != ',') return std::unexpected(error_at(p_, "expected `,` or `}`"));
      ++p_;
      skip_ws();
      if (p_ < t_.size() && t_[p_] == '}') return std::unexpected(error_at(p_, "trailing comma"));
    }
  }

  Status parse_array(Value& out) {
    if (depth_ + 1 >= kDepthLimit) return std::unexpected(error_at(p_, "recursion limit exceeded"));
    ++depth_;
    ++p_;
    out = Value(Value::value_t::array);
    auto& arr = out.get_ref<Value::array_t&>();
    skip_ws();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      --depth_;
      return {};
    }
    for (;;) {
      if (auto s = parse_value(arr.emplace_back()); !s) return s;
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a list"));
      if (t_[p_] == ']') {
        ++p_;
        --depth_;
        return {};
      }
      if (t_[p_] != ',') return std::unexpected(error_at(p_, "expected `,` or `]`"));
      ++p_;
      skip_ws();
      if (p_ < t_.size() && t_[p_] == ']') return std::unexpected(error_at(p_, "trailing comma"));
    }
  }

  // skip_value of an object (`open` '{') or an array: the checks of parse_object and parse_array.
  Status skip_container(char open, char close, std::string_view eof_text) {
    if (depth_ + 1 >= kDepthLimit) return std::unexpected(error_at(p_, "recursion limit exceeded"));
    ++depth_;
    ++p_;
    const bool object = open == '{';
    skip_ws();
    if (p_ < t_.size() && t_[p_] == close) {
      ++p_;
      --depth_;
      return {};
    }
    for (;;) {
      if (object) {
        skip_ws();
        if (p_ >= t_.size()) return std::unexpected(eof_error(std::string(eof_text)));
        if (t_[p_] != '"') return std::unexpected(error_at(p_, "key must be a string"));
        if (auto s = skip_string(); !s) return s;
        if (auto s = colon(); !s) return s;
      }
      if (auto s = checked_skip(); !s) return s;
      skip_ws();
      if (p_ >= t_.size()) return std::unexpected(eof_error(std::string(eof_text)));
      if (t_[p_] == close) {
        ++p_;
        --depth_;
        return {};
      }
      if (t_[p_] != ',') {
        return std::unexpected(
            error_at(p_, object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++p_;
      skip_ws();
      if (p_ < t_.size() && t_[p_] == close) return std::unexpected(error_at(p_, "trailing comma"));
    }
  }

  // The quick scan behind skip_value: one loop with an explicit stack and no error texts.
  // True when it accepted one whole value and moved p_ past it; false, p_ unchanged, for
  // anything it does not accept. It accepts only what the full rules accept, and leaves to
  // them what they refuse or it does not handle (numbers too long or out of range).
  bool quick_skip() {
    const char* s = t_.data();
    const size_t n = t_.size();
    size_t p = p_;
    // One entry per open container: the character that closes it.
    std::array<char, kDepthLimit> open;
    int depth = 0;
    const auto ws = [&] {
      while (p < n && is_ws(s[p])) ++p;
    };
    for (;;) {
      // A value starts here.
      ws();
      if (p >= n) return false;
      bool done = true;  // a complete value ends at p (else a container was opened)
      switch (s[p]) {
        case '{':
        case '[': {
          if (depth_ + depth + 1 >= kDepthLimit) return false;
          const char close = s[p] == '{' ? '}' : ']';
          ++p;
          ws();
          if (p < n && s[p] == close) {
            ++p;
            break;
          }
          open[depth++] = close;
          done = false;
          if (close == '}' && !quick_key(p)) return false;
          break;
        }
        case '"':
          if (!quick_string(p)) return false;
          break;
        case 't':
          if (!quick_word(p, "true")) return false;
          break;
        case 'f':
          if (!quick_word(p, "false")) return false;
          break;
        case 'n':
          if (!quick_word(p, "null")) return false;
          break;
        default:
          if (!quick_number(p)) return false;
          break;
      }
      if (!done) continue;
      // After a value: close containers, or go on to the next member or element.
      for (;;) {
        if (depth == 0) {
          p_ = p;
          return true;
        }
        ws();
        if (p >= n) return false;
        const char close = open[depth - 1];
        if (s[p] == close) {
          ++p;
          --depth;
          continue;
        }
        if (s[p] != ',') return false;
        ++p;
        ws();
        if (p < n && s[p] == close) return false;  // trailing comma
        if (close == '}' && !quick_key(p)) return false;
        break;
      }
    }
  }

  // At a member's key (white space skipped): the key, white space, the colon.
  bool quick_key(size_t& p) const {
    if (p >= t_.size() || t_[p] != '"' || !quick_string(p)) return false;
    while (p < t_.size() && is_ws(t_[p])) ++p;
    if (p >= t_.size() || t_[p] != ':') return false;
    ++p;
    return true;
  }

  bool quick_word(size_t& p, std::string_view word) const {
    if (t_.substr(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // t_[p] is the opening quote.
  bool quick_string(size_t& p) const {
    const char* s = t_.data();
    const size_t n = t_.size();
    ++p;
    for (;;) {
      while (p < n && !kStringStop[static_cast<unsigned char>(s[p])]) ++p;
      if (p >= n) return false;
      const auto c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (!quick_escape(p)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const auto unit = text::decode_utf8_unit(t_, p);
      if (unit.kind != text::Utf8Unit::kValid) return false;
      p += unit.length;
    }
  }

  // t_[p] is the backslash.
  bool quick_escape(size_t& p) const {
    const size_t n = t_.size();
    if (p + 1 >= n) return false;
    switch (t_[p + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const auto hex4 = [&](size_t at) -> int32_t {
      if (at + 4 > n) return -1;
      int32_t v = 0;
      for (size_t i = at; i < at + 4; ++i) {
        const int h = hex_value(t_[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    const int32_t first = hex4(p + 2);
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
    p += 6;
    if (first < 0xD800 || first > 0xDBFF) return true;
    if (p + 1 >= n || t_[p] != '\\' || t_[p + 1] != 'u') return false;
    const int32_t second = hex4(p + 2);
    if (second < 0xDC00 || second > 0xDFFF) return false;
    p += 6;
    return true;
  }

  bool quick_number(size_t& p) const {
    const char* s = t_.data();
    const size_t n = t_.size();
    const size_t start = p;
    const auto digit = [&](size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    if (p < n && s[p] == '-') ++p;
    if (!digit(p)) return false;
    if (s[p] == '0') {
      ++p;
      if (digit(p)) return false;
    } else {
      while (digit(p)) ++p;
    }
    if (p < n && s[p] == '.') {
      ++p;
      if (!digit(p)) return false;
      while (digit(p)) ++p;
    }
    bool exponent = false;
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
      exponent = true;
      ++p;
      if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
      if (!digit(p)) return false;
      while (digit(p)) ++p;
    }
    if (p - start > 300) return false;
    if (exponent) {
      double d = 0;
      const auto [ptr, ec] = std::from_chars(s + start, s + p, d);
      if (ec != std::errc() || ptr != s + p) return false;
    }
    return true;
  }

  // t_[p_] is the opening quote. Appends the unescaped text to `out`; skip_string checks the
  // same text without keeping it.
  Status parse_string(std::string& out) { return scan_string(&out); }
  Status skip_string() { return scan_string(nullptr); }

  Status scan_string(std::string* out) {
    ++p_;
    const size_t n = t_.size();
    for (;;) {
      size_t run = p_;
      while (run < n && !kStringStop[static_cast<unsigned char>(t_[run])]) ++run;
      if (out != nullptr) out->append(t_.data() + p_, run - p_);
      p_ = run;
      if (p_ >= n) return std::unexpected(eof_error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        if (out == nullptr) scratch_.clear();
        if (auto s = escape(out != nullptr ? *out : scratch_); !s) return s;
        continue;
      }
      if (c < 0x20) {
        return std::unexpected(
            error_at(p_, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      auto unit = text::decode_utf8_unit(t_, p_);
      if (unit.kind == text::Utf8Unit::kIncomplete) {
        return std::unexpected(eof_error("EOF while parsing a string"));
      }
      if (unit.kind != text::Utf8Unit::kValid) {
        return std::unexpected(error_at(p_, "invalid unicode code point"));
      }
      if (out != nullptr) out->append(t_.data() + p_, unit.length);
      p_ += unit.length;
    }
  }

  // t_[p_] is the backslash.
  Status escape(std::string& out) {
    ++p_;
    if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
    char c = t_[p_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return std::unexpected(error_at(p_ - 1, "invalid escape"));
    }
    auto hex4 = [this]() -> Result<uint32_t> {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
        int h = hex_value(t_[p_]);
        if (h < 0) return std::unexpected(error_at(p_, "invalid escape"));
        v = v * 16 + static_cast<uint32_t>(h);
        ++p_;
      }
      return v;
    };
    auto first = hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error_at(p_ - 1, "lone trailing surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
        if (p_ >= t_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
        return std::unexpected(error_at(p_, "unexpected end of hex escape"));
      }
      p_ += 2;
      auto second = hex4();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error_at(p_ - 1, "lone leading surrogate in hex escape"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Reads a number into `*out`; with no `out`, only checks it (same errors).
  Status parse_number(Value* out) {
    const size_t start = p_;
    const size_t n = t_.size();
    bool negative = false;
    if (t_[p_] == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&](size_t i) { return i < n && t_[i] >= '0' && t_[i] <= '9'; };
    if (!digit(p_)) {
      if (p_ >= n) return std::unexpected(eof_error("EOF while parsing a value"));
      return std::unexpected(error_at(p_, "invalid number"));
    }
    uint64_t mag = 0;
    bool overflow = false;
    if (t_[p_] == '0') {
      ++p_;
      if (digit(p_)) return std::unexpected(error_at(p_, "invalid number"));
    } else {
      while (digit(p_)) {
        unsigned d = static_cast<unsigned>(t_[p_] - '0');
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ < n && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (!digit(p_)) {
        if (p_ >= n) return std::unexpected(eof_error("EOF while parsing a value"));
        return std::unexpected(error_at(p_, "invalid number"));
      }
      while (digit(p_)) ++p_;
    }
    bool has_exponent = false;
    if (p_ < n && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      has_exponent = true;
      ++p_;
      if (p_ < n && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digit(p_)) {
        if (p_ >= n) return std::unexpected(eof_error("EOF while parsing a value"));
        return std::unexpected(error_at(p_, "invalid number"));
      }
      while (digit(p_)) ++p_;
    }
    // Without an exponent, a number written in at most 300 characters is finite as a double, so
    // a number that is only checked needs no conversion.
    if (out == nullptr && !has_exponent && p_ - start <= 300) return {};
    if (!is_float && !overflow) {
      if (out == nullptr) return {};
      if (!negative) {
        *out = mag;
        return {};
      }
      if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        *out = static_cast<int64_t>(0 - mag);
        return {};
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(t_.data() + start, t_.data() + p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Distinguish overflow (refused) from underflow (reads as zero).
      std::string copy(t_.substr(start, p_ - start));
      d = std::strtod(copy.c_str(), nullptr);
      if (std::abs(d) == HUGE_VAL) return std::unexpected(error_at(p_ - 1, "number out of range"));
    } else if (ec != std::errc()) {
      return std::unexpected(error_at(start, "invalid number"));
    }
    if (out != nullptr) *out = d;
    return {};
  }

  std::string_view t_;
  size_t p_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open streaming container: no member read yet
  std::string scratch_;      // escapes checked by skip_string
};

// ---------------------------------------------------------------------------------------------
class ValueInput final : public Input {
 public:
  explicit ValueInput(const Value& root) : cur_(&root) {}

  Result<bool> take_null() override { return cur_->is_null(); }

  Status read_string(std::string& out) override {
    if (!cur_->is_string()) return std::unexpected(error(invalid_type(*cur_, "a string")));
    out = cur_->get_ref<const std::string&>();
    return {};
  }

  Status read_bool(bool& out) override {
    if (!cur_->is_boolean()) return std::unexpected(error(invalid_type(*cur_, "a boolean")));
    out = cur_->get<bool>();
    return {};
  }

  Status read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) override {
    return check_signed(*cur_, out, min, max, expected, [this](std::string d) { return error(d); });
  }

  Status read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) override {
    return check_unsigned(*cur_, out, max, expected, [this](std::string d) { return error(d); });
  }

  Status read_double(double& out) override {
    if (!cur_->is_number()) return std::unexpected(error(invalid_type(*cur_, "f64")));
    out = cur_->get<double>();
    return {};
  }

  Status read_value(Value& out) override {
    out = *cur_;
    return {};
  }

  Status skip_value() override { return {}; }

  Status begin_object(std::string_view expected) override {
    if (!cur_->is_object()) return std::unexpected(error(invalid_type(*cur_, expected)));
    frames_.push_back({cur_, cur_->cbegin(), cur_->cend()});
    return {};
  }

  Result<bool> next_key(std::string& key) override {
    Frame& f = frames_.back();
    if (f.it == f.end) {
      cur_ = f.container;
      frames_.pop_back();
      return false;
    }
    key = f.it.key();
    cur_ = &*f.it;
    ++f.it;
    return true;
  }

  Status begin_array(std::string_view expected) override {
    if (!cur_->is_array()) return std::unexpected(error(invalid_type(*cur_, expected)));
    frames_.push_back({cur_, cur_->cbegin(), cur_->cend()});
    return {};
  }

  Result<bool> next_element() override {
    Frame& f = frames_.back();
    if (f.it == f.end) {
      cur_ = f.container;
      frames_.pop_back();
      return false;
    }
    cur_ = &*f.it;
    ++f.it;
    return true;
  }

  Result<bool> begin_record(std::string_view expected, bool allow_array) override {
    if (cur_->is_object()) {
      frames_.push_back({cur_, cur_->cbegin(), cur_->cend()});
      return true;
    }
    if (cur_->is_array() && allow_array) {
      frames_.push_back({cur_, cur_->cbegin(), cur_->cend()});
      return false;
    }
    return std::unexpected(error(invalid_type(*cur_, expected)));
  }

  Error too_many_elements(size_t) override {
    return error(fmt::format("invalid length {}, expected fewer elements in array",
                             frames_.back().container->size()));
  }

  Error error(std::string description) override { return err(std::move(description)); }

 private:
  struct Frame {
    const Value* container;
    Value::const_iterator it;
    Value::const_iterator end;
  };
  const Value* cur_;
  std::vector<Frame> frames_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
Result<Value> parse(std::string_view text) {
  TextInput in(text);
  Value v;
  if (auto s = in.parse_value(v); !s) return std::unexpected(std::move(s.error()));
  if (auto s = in.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::string: {
      std::string out = "string ";
      append_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_float: {
      std::string out = "floating point `";
      append_double(out, v.get<double>());
      out += '`';
      return out;
    }
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

namespace detail {

namespace {
std::string unknown_field(const std::string& key, const FieldsCore& core) {
  std::string out = fmt::format("unknown field `{}`, ", key);
  const auto& fields = core.fields;
  if (fields.empty()) return out + "there are no fields";
  if (fields.size() == 1) return out + fmt::format("expected `{}`", fields[0].key);
  out += "expected one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", fields[i].key);
  }
  return out;
}
}  // namespace

Status read_record_core(Input& in, const FieldsCore& core, void* record) {
  auto shape = in.begin_record(core.expected, core.allow_array);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const size_t n = core.fields.size();
  if (!*shape) {
    const auto too_short = [&](size_t length) {
      return std::unexpected(
          in.error(fmt::format("invalid length {}, expected {} with {} {}", length, core.expected,
                               n, n == 1 ? "element" : "elements")));
    };
    for (size_t i = 0; i < n; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (core.array_defaults) {
          // The array has ended: the remaining fields keep their defaults, unless one of them
          // is required.
          for (size_t j = i; j < n; ++j) {
            if (core.fields[j].presence == Presence::kRequired) return too_short(j);
          }
          return {};
        }
        size_t missing = i;
        while (missing < n && core.fields[missing].array_default) ++missing;
        if (missing == n) return {};
        return std::unexpected(
            in.error(fmt::format("invalid length {}, expected {} with {} {}", missing,
                                 core.expected, n, n == 1 ? "element" : "elements")));
      }
      if (auto s = core.fields[i].read(in, record); !s) return s;
    }
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(in.too_many_elements(n));
    return {};
  }
  std::vector<bool> seen(n, false);
  std::string key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    size_t i = 0;
    while (i < n && core.fields[i].key != key) ++i;
    if (i == n) {
      if (core.deny_unknown) {
        return std::unexpected(in.error(unknown_field(key, core)));
      }
      if (auto s = in.skip_value(); !s) return s;
      continue;
    }
    if (seen[i]) return std::unexpected(in.error(fmt::format("duplicate field `{}`", key)));
    seen[i] = true;
    if (auto s = core.fields[i].read(in, record); !s) return s;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i] && core.fields[i].presence == Presence::kRequired) {
      return std::unexpected(in.error(fmt::format("missing field `{}`", core.fields[i].key)));
    }
  }
  return {};
}

Status read_text(std::string_view text, const std::function<Status(Input&)>& body) {
  TextInput in(text);
  if (auto s = body(in); !s) return s;
  return in.finish();
}

Status read_from_value(const Value& v, const std::function<Status(Input&)>& body) {
  ValueInput in(v);
  return body(in);
}

}  // namespace detail
}  // namespace json
