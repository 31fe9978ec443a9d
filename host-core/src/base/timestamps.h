// Time values of the storage layer and their text forms.
//
// Tables keep times as signed 64-bit milliseconds since the Unix epoch (UTC). Two RFC 3339
// spellings leave the host:
//   - the "Z" form with exactly three fraction digits (`ms_to_ts`), for everything the desktop
//     sees from a table row and for JSON files;
//   - the "+00:00" form with as many fraction digits as the value needs (none, 3, 6 or 9:
//     `format_rfc3339_offset`), for file times and the records of configuration sync.
// Parsing (`parse_rfc3339`, `ts_to_ms`) accepts either spelling and any numeric offset.
//
// Nothing here touches SQLite. All functions are pure (apart from reading the clock) and safe
// to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// An instant as whole seconds since the epoch plus nanoseconds (0 to 999,999,999), so that
// file times keep their full precision.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Instant&, const Instant&) = default;
  // Milliseconds since the epoch (sub-millisecond part truncated toward the past).
  int64_t to_ms() const { return seconds * 1000 + static_cast<int64_t>(nanos / 1'000'000); }
  static Instant from_ms(int64_t ms);
  static Instant from_time_point(std::chrono::system_clock::time_point tp);
};

// The current UTC time in milliseconds since the epoch, sub-millisecond parts truncated.
int64_t now_ms();
// The current UTC time at the clock's precision.
Instant now_instant();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a millisecond count (negative counts are before 1970). A count
// whose date lies outside the years -32767..32767 gives the text of the current time instead.
// Years outside 0..9999 are written with a sign and at least four digits ("+10000", "-0001").
std::string ms_to_ts(int64_t ms);

// Parses RFC 3339 text ("Z" or a numeric offset, any number of fraction digits) and returns
// the instant in milliseconds (fraction digits beyond milliseconds dropped). Text that does not
// parse gives `now_ms()`; never fails.
int64_t ts_to_ms(std::string_view text);

// Strict-enough RFC 3339 reader: "YYYY-MM-DD" "T" "HH:MM:SS" [ "." digits ] ( "Z" | ±HH:MM ).
// Also accepted, as common writers produce them: a lower-case "t" or a blank in place of "T",
// a lower-case "z". Leap second 60 is read as the first instant of the next minute. Fraction
// digits beyond nine are dropped. None for anything else (no white space is skipped).
std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.f]+00:00" in UTC with no fraction when the sub-second part is zero,
// three digits for whole milliseconds, six for whole microseconds, else nine.
std::string format_rfc3339_offset(Instant t);
// The same form of the current time.
std::string now_rfc3339_offset();

}  // namespace db
