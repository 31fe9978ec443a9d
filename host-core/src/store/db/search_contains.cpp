#include "db/search_contains.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "text/case.h"

namespace db {
namespace {

const char* type_word(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

void fail_type(sqlite3_context* ctx, int type, int index) {
  std::string msg =
      fmt::format("Invalid function parameter type {} at index {}", type_word(type), index);
  sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
}

std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

void delete_string(void* p) { delete static_cast<std::string*>(p); }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool is_ascii(std::string_view s) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) seen |= load8(s.data() + i);
  for (; i < s.size(); ++i) seen |= static_cast<uint8_t>(s[i]);
  return (seen & kHighBits) == 0;
}

// Eight ASCII bytes with 'A'..'Z' lowered. Adding 0x80 - 'A' to a byte below 0x80 sets its top
// bit exactly when it is 'A' or above, adding 0x80 - 'Z' - 1 when it is above 'Z'; neither sum
// carries into the next byte. The top bit of an upper-case letter, moved down to 0x20, lowers it.
uint64_t fold8(uint64_t w) {
  const uint64_t from_a = w + (0x80 - 'A') * kOnes;
  const uint64_t past_z = w + (0x80 - 'Z' - 1) * kOnes;
  return w | ((from_a & ~past_z & kHighBits) >> 2);
}

// `text` (ASCII only) with its letters lowered, written to `out` (text.size() bytes).
void fold_ascii(std::string_view text, char* out) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const uint64_t w = fold8(load8(text.data() + i));
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    out[i] = static_cast<char>(c + (static_cast<uint8_t>(c - 'A') < 26 ? 32 : 0));
  }
}

void contains_fn(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const int needle_type = sqlite3_value_type(argv[1]);
  if (needle_type != SQLITE_TEXT) return fail_type(ctx, needle_type, 1);
  const int text_type = sqlite3_value_type(argv[0]);
  std::string_view text;
  if (text_type == SQLITE_TEXT) {
    text = value_text(argv[0]);
  } else if (text_type != SQLITE_NULL) {
    return fail_type(ctx, text_type, 0);
  }
  // The needle is the same for every row of a statement: lower it once and keep it as the
  // argument's auxiliary data, which SQLite drops when the bound value changes.
  const auto* needle = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 1));
  std::string local;
  if (needle == nullptr) {
    local = text::to_lower(value_text(argv[1]));
    sqlite3_set_auxdata(ctx, 1, new std::string(local), delete_string);
    needle = &local;
  }
  sqlite3_result_int(ctx, search_contains(text, *needle) ? 1 : 0);
}

}  // namespace

bool search_contains(std::string_view text, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return true;
  // Most texts are ASCII: fold them into a reused buffer, eight bytes at a time, without ICU or
  // an allocation. A scan of every message spends most of its time here.
  if (is_ascii(text)) {
    thread_local std::string buffer;
    buffer.resize(text.size());
    fold_ascii(text, buffer.data());
    return std::string_view(buffer).find(lowered_needle) != std::string_view::npos;
  }
  return text::to_lower(text).find(lowered_needle) != std::string::npos;
}

Status register_search_contains(Connection& conn) {
  return conn.ensure_function(kSearchContainsName, 2,
                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                              contains_fn, nullptr);
}

}  // namespace db
