// When a scheduled task runs: its `Schedule` (a local calendar time and an optional interval)
// and, with the task's cadence, its next run.
//
// JSON form: an object with exactly the keys `hour`, `minute`, `weekday` (required), `weekdays`
// and `intervalMinutes` (optional, null counts as absent); any other key is refused. The
// positional form [hour, minute, weekday, weekdays?, intervalMinutes?] is accepted too. Values
// are unsigned 32-bit integers. Read failures are the strict record reader's texts, unchanged.
// Written with the optional keys left out when absent.
//
// Next run, by cadence (exact texts): "hourly" is now + 1 h; "interval" is now +
// intervalMinutes (none without it); "daily" and "weekly" search the next eight days of whole
// minutes strictly after now, in local time with the offset in force at each instant (see
// `next_walk_in`, the rule itself); "manual" and any other text have no next run. An invalid
// schedule has no next run, and neither has an addition that overflows 64 bits or an instant
// whose local date the calendar cannot name (beyond the years -32767..32767).
//
// Thread safety: pure functions (the tz database is immutable once loaded).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace date {
class time_zone;
}

namespace scheduled::timing {

struct Schedule {
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t weekday = 0;  // 0 Monday .. 6 Sunday
  std::optional<std::vector<uint32_t>> weekdays;
  std::optional<uint32_t> interval_minutes;

  friend bool operator==(const Schedule&, const Schedule&) = default;

  // "invalid schedule time or weekday", "weekdays must contain unique days from 0 to 6" or
  // "intervalMinutes must be between 5 and 1440", the first that applies.
  Status validate() const;

  // The next run after `now` (milliseconds since the epoch) in the local zone
  // (base/local_zone.h).
  std::optional<int64_t> next(std::string_view cadence, int64_t now) const;
  // The same in the given zone. Daily and weekly runs jump over the minutes that cannot match,
  // one offset range at a time; the result equals `next_walk_in`.
  std::optional<int64_t> next_in(const date::time_zone* zone, std::string_view cadence,
                                 int64_t now) const;
  // The plain minute-by-minute walk of 11,520 candidates that defines the daily and weekly
  // rule; kept as the reference that tests and benchmarks compare `next_in` with.
  std::optional<int64_t> next_walk_in(const date::time_zone* zone, std::string_view cadence,
                                      int64_t now) const;
};

const json::RecordFields<Schedule>& json_record_fields(const Schedule*);

// The JSON form as a generic value.
json::Value to_json_value(const Schedule& s);

}  // namespace scheduled::timing
