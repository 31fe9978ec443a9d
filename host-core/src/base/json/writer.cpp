#include "json/writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text/quote.h"

namespace json {
namespace {

// The decimal digits of a byte value followed by a comma, for byte_array.
struct ByteText {
  char text[4];
  uint8_t digits;
};
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& e = t[b];
    uint8_t n = 0;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + b / 10 % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.digits = n;
    e.text[n] = ',';
  }
  return t;
}();

void append_unsigned(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_signed(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void indent(std::string& out, size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void write_generic(std::string& out, const Value& v, bool pretty, size_t level) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      append_unsigned(out, v.get<uint64_t>());
      return;
    case Value::value_t::number_integer:
      append_signed(out, v.get<int64_t>());
      return;
    case Value::value_t::number_float:
      append_double(out, v.get<double>());
      return;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      // Never produced by our reader; written as the array of its bytes.
      out.push_back('[');
      for (size_t i = 0; i < v.get_binary().size(); ++i) {
        if (i) out.push_back(',');
        append_unsigned(out, v.get_binary()[i]);
      }
      out.push_back(']');
      return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) indent(out, level + 1);
        write_generic(out, e, pretty, level + 1);
      }
      if (pretty && !arr.empty()) indent(out, level);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) indent(out, level + 1);
        append_string(out, k);
        out += pretty ? ": " : ":";
        write_generic(out, e, pretty, level + 1);
      }
      if (pretty && !obj.empty()) indent(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  text::append_quoted(out, s, text::QuoteStyle::kJson);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and decimal exponent, then our own layout.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;
  if (negative) out.push_back('-');
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_signed(out, kk - 1);
  }
}

void append_compact(std::string& out, const Value& v) { write_generic(out, v, false, 0); }

std::string to_compact(const Value& v) {
  std::string out;
  write_generic(out, v, false, 0);
  return out;
}

void append_pretty(std::string& out, const Value& v) { write_generic(out, v, true, 0); }

std::string to_pretty(const Value& v) {
  std::string out;
  write_generic(out, v, true, 0);
  return out;
}

std::string to_canonical(const Value& v) { return to_compact(v); }

// ---------------------------------------------------------------------------------------------

void Writer::newline_indent() { indent(out_, stack_.size()); }

void Writer::before_value() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.object) {
    assert(after_key_ && "value inside an object needs a key");
    after_key_ = false;
    return;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::kPretty) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object);
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::kPretty && !empty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::kPretty && !empty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::kPretty) newline_indent();
  append_string(out_, k);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t i) {
  before_value();
  append_signed(out_, i);
  return *this;
}

Writer& Writer::unsigned_integer(uint64_t u) {
  before_value();
  append_unsigned(out_, u);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

size_t byte_array_text_size(std::span<const uint8_t> bytes) {
  size_t length = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (const uint8_t b : bytes) length += kByteText[b].digits;
  return length;
}

Writer& Writer::byte_array(std::span<const uint8_t> bytes) {
  if (style_ == Style::kPretty) {
    begin_array();
    for (const uint8_t b : bytes) unsigned_integer(b);
    return end_array();
  }
  before_value();
  // Measured first, so the buffer grows to exactly the text's length (a bound would make a
  // buffer reserved for a whole record grow again near its end) and is never zero-filled: every
  // byte is written below.
  const size_t length = byte_array_text_size(bytes);
  const size_t start = out_.size();
  out_.resize_and_overwrite(start + length, [&](char* buf, size_t) {
    char* p = buf + start;
    *p++ = '[';
    if (!bytes.empty()) {
      // Each element but the last as one four-byte store of its digits and comma; the bytes it
      // writes past them are overwritten next, and stay within the buffer: at least the last
      // element and the bracket follow.
      for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        const ByteText& t = kByteText[bytes[i]];
        std::memcpy(p, t.text, 4);
        p += t.digits + 1;
      }
      const ByteText& last = kByteText[bytes.back()];
      std::memcpy(p, last.text, last.digits);
      p += last.digits;
    }
    *p++ = ']';
    return start + length;
  });
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  write_generic(out_, v, style_ == Style::kPretty, stack_.size());
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace json
