#include "scheduled/timing.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>

#include "local_zone.h"

namespace scheduled::timing {

namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kCandidates = 11'520;  // eight days of minutes
// Instants whose local date (eight days on, with any offset) the calendar can still name.
constexpr int64_t kLimitMs = 900'000'000'000'000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The offset range in force at an instant: [begin, end) in milliseconds and its offset.
struct Range {
  int64_t begin;
  int64_t end;
  int64_t offset_ms;
};

int64_t clamp_ms(std::chrono::seconds s) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000;
  int64_t v = std::clamp<int64_t>(s.count(), -kMaxSeconds, kMaxSeconds);
  return v * 1000;
}

Range range_at(const date::time_zone* zone, int64_t ms) {
  auto info = zone->get_info(date::sys_seconds(std::chrono::seconds(floor_div(ms, 1000))));
  return {clamp_ms(info.begin.time_since_epoch()), clamp_ms(info.end.time_since_epoch()),
          info.offset.count() * 1000};
}

int64_t to_local(const date::time_zone* zone, int64_t ms) {
  return ms + range_at(zone, ms).offset_ms;
}

// The calendar rule shared by the walk and the jump: what a candidate's local time must be.
struct Calendar {
  const Schedule& s;
  bool weekly;
  int64_t now_day;   // local day number of `now`
  bool passed_today;

  Calendar(const Schedule& sched, bool is_weekly, const date::time_zone* zone, int64_t now)
      : s(sched), weekly(is_weekly) {
    int64_t local = to_local(zone, now);
    now_day = floor_div(local, kDayMs);
    int64_t in_day = floor_mod(local, kDayMs);
    int64_t h = in_day / kHourMs;
    int64_t m = (in_day % kHourMs) / kMinuteMs;
    passed_today = h > s.hour || (h == s.hour && m >= s.minute);
  }

  // True when a candidate at this local time is the run; its local minute is already known to
  // match.
  bool matches(int64_t local) const {
    int64_t day = floor_div(local, kDayMs);
    if (passed_today && day == now_day) return false;
    if (floor_mod(local, kDayMs) / kHourMs != s.hour) return false;
    if (!weekly) return true;
    auto wd = static_cast<uint32_t>(floor_mod(day + 3, 7));  // 1970-01-01 was a Thursday
    if (s.weekdays) return std::find(s.weekdays->begin(), s.weekdays->end(), wd) != s.weekdays->end();
    return wd == s.weekday;
  }
};

int64_t local_minute(int64_t local) { return floor_mod(floor_div(local, kMinuteMs), 60); }

// Cadences that are not a calendar search, or none when `cadence` is one.
enum class Kind { kNone, kHourly, kInterval, kDaily, kWeekly };

Kind kind_of(std::string_view cadence) {
  if (cadence == "hourly") return Kind::kHourly;
  if (cadence == "interval") return Kind::kInterval;
  if (cadence == "daily") return Kind::kDaily;
  if (cadence == "weekly") return Kind::kWeekly;
  return Kind::kNone;
}

std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

Status Schedule::validate() const {
  if (hour > 23 || minute > 59 || weekday > 6) return fail_text("invalid schedule time or weekday");
  if (weekdays) {
    bool ok = !weekdays->empty() && weekdays->size() <= 7;
    for (size_t i = 0; ok && i < weekdays->size(); ++i) {
      if ((*weekdays)[i] > 6) ok = false;
      for (size_t j = 0; ok && j < i; ++j) ok = (*weekdays)[j] != (*weekdays)[i];
    }
    if (!ok) return fail_text("weekdays must contain unique days from 0 to 6");
  }
  if (interval_minutes && (*interval_minutes < 5 || *interval_minutes > 1440))
    return fail_text("intervalMinutes must be between 5 and 1440");
  return {};
}

std::optional<int64_t> Schedule::next(std::string_view cadence, int64_t now) const {
  return next_in(local_time::zone(), cadence, now);
}

namespace {

// The shared head of `next_in` and `next_walk_in`: the answer for every cadence but the
// calendar ones, or the calendar search's first candidate.
struct Head {
  std::optional<int64_t> answer;
  bool search = false;
  bool weekly = false;
  int64_t start = 0;
};

Head head(const Schedule& s, std::string_view cadence, int64_t now) {
  Head h;
  if (!s.validate()) return h;
  switch (kind_of(cadence)) {
    case Kind::kHourly:
      h.answer = add(now, kHourMs);
      return h;
    case Kind::kInterval:
      if (s.interval_minutes) h.answer = add(now, int64_t{*s.interval_minutes} * kMinuteMs);
      return h;
    case Kind::kNone:
      return h;
    case Kind::kDaily:
    case Kind::kWeekly:
      if (now < -kLimitMs || now > kLimitMs) return h;
      h.search = true;
      h.weekly = kind_of(cadence) == Kind::kWeekly;
      h.start = (floor_div(now, kMinuteMs) + 1) * kMinuteMs;
      return h;
  }
  return h;
}

}  // namespace

std::optional<int64_t> Schedule::next_walk_in(const date::time_zone* zone,
                                              std::string_view cadence, int64_t now) const {
  Head h = head(*this, cadence, now);
  if (!h.search) return h.answer;
  Calendar cal(*this, h.weekly, zone, now);
  for (int64_t i = 0; i < kCandidates; ++i) {
    int64_t t = h.start + i * kMinuteMs;
    int64_t local = to_local(zone, t);
    if (local_minute(local) != minute) continue;
    if (cal.matches(local)) return t;
  }
  return std::nullopt;
}

std::optional<int64_t> Schedule::next_in(const date::time_zone* zone, std::string_view cadence,
                                         int64_t now) const {
  Head h = head(*this, cadence, now);
  if (!h.search) return h.answer;
  Calendar cal(*this, h.weekly, zone, now);
  const int64_t limit = h.start + kCandidates * kMinuteMs;
  int64_t t = h.start;
  // Within one offset range a candidate's local minute advances with it, so the candidates
  // whose local minute matches are exactly one hour apart; the rest cannot match.
  while (t < limit) {
    Range r = range_at(zone, t);
    const int64_t stop = std::min(limit, r.end);
    t += floor_mod(int64_t{minute} - local_minute(t + r.offset_ms), 60) * kMinuteMs;
    for (; t < stop; t += kHourMs) {
      if (cal.matches(t + r.offset_ms)) return t;
    }
    if (r.end >= limit) break;
    // The first candidate of the next range.
    t = h.start + (floor_div(r.end - h.start - 1, kMinuteMs) + 1) * kMinuteMs;
  }
  return std::nullopt;
}

const json::RecordFields<Schedule>& json_record_fields(const Schedule*) {
  static const json::RecordFields<Schedule> fields(
      "Schedule",
      {json::required("hour", &Schedule::hour), json::required("minute", &Schedule::minute),
       json::required("weekday", &Schedule::weekday),
       json::optional("weekdays", &Schedule::weekdays),
       json::optional("intervalMinutes", &Schedule::interval_minutes)},
      {.allow_array = true, .array_defaults = true, .deny_unknown = true});
  return fields;
}

json::Value to_json_value(const Schedule& s) {
  json::Value v = json::Value::object();
  v["hour"] = s.hour;
  v["minute"] = s.minute;
  v["weekday"] = s.weekday;
  if (s.weekdays) v["weekdays"] = *s.weekdays;
  if (s.interval_minutes) v["intervalMinutes"] = *s.interval_minutes;
  return v;
}

}  // namespace scheduled::timing
