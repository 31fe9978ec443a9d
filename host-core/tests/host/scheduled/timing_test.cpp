// Schedules and their next runs: the reader and validation refusals, the edge cases of the
// cadences, the jumping search against the plain minute walk, and both against an independent
// walk written in Python over the zoneinfo database, around real clock changes.
#include "scheduled/timing.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

using scheduled::timing::Schedule;
using Ms = std::chrono::milliseconds;

const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// The instant of a local wall time (the earlier one when the clocks repeat it).
int64_t local_ms(const date::time_zone* z, int y, unsigned mo, unsigned d, int h, int mi,
                 int s = 0, int ms = 0) {
  auto local = date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) +
               std::chrono::minutes(mi) + std::chrono::seconds(s) + Ms(ms);
  return z->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

int64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi) {
  auto t = date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
  return std::chrono::duration_cast<Ms>(t.time_since_epoch()).count();
}

Schedule at(uint32_t h, uint32_t m, uint32_t wd = 0) { return Schedule{h, m, wd, {}, {}}; }

TEST(ScheduleRead, ReaderAndValidationRefusals) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"hour":9,"minute":0,"weekday":0})", ""},
      {R"({"hour":9,"minute":0,"weekday":0,"weekdays":null,"intervalMinutes":null})", ""},
      {R"([9,0,0])", ""},
      {R"([9,0,0,[1,2],30])", ""},
      {R"([9,0,0,null,30])", ""},
      {R"({"hour":9,"minute":0})", "missing field `weekday` at line 1 column 21"},
      {R"({"hour":9,"minute":0,"weekday":0,"tz":"UTC"})",
       "unknown field `tz`, expected one of `hour`, `minute`, `weekday`, `weekdays`, "
       "`intervalMinutes` at line 1 column 38"},
      {R"({"hour":-1,"minute":0,"weekday":0})",
       "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"hour":4294967296,"minute":0,"weekday":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"hour":"9","minute":0,"weekday":0})",
       "invalid type: string \"9\", expected u32 at line 1 column 11"},
      {R"([9,0])", "invalid length 2, expected struct Schedule with 5 elements at line 1 column 5"},
      {R"({"hour":9,"hour":9,"minute":0,"weekday":0})", "duplicate field `hour` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    auto s = json::read_record<Schedule>(std::string_view(c.json));
    if (*c.error == 0) {
      EXPECT_TRUE(s) << c.json << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().message, c.error) << c.json;
    }
  }
  auto positional = json::read_record<Schedule>(std::string_view("[9,5,2,[5,6],30]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (Schedule{9, 5, 2, std::vector<uint32_t>{5, 6}, 30u}));
  EXPECT_EQ(scheduled::timing::to_json_value(*positional).dump(),
            R"({"hour":9,"intervalMinutes":30,"minute":5,"weekday":2,"weekdays":[5,6]})");
  EXPECT_EQ(scheduled::timing::to_json_value(at(1, 2, 3)).dump(),
            R"({"hour":1,"minute":2,"weekday":3})");
}

TEST(ScheduleRead, Validation) {
  using V = std::vector<uint32_t>;
  struct Case {
    Schedule s;
    const char* error;
  };
  const Case cases[] = {
      {at(23, 59, 6), ""},
      {at(24, 0), "invalid schedule time or weekday"},
      {at(0, 60), "invalid schedule time or weekday"},
      {at(0, 0, 7), "invalid schedule time or weekday"},
      {{24, 0, 0, V{}, 1u}, "invalid schedule time or weekday"},
      {{9, 0, 0, V{}, {}}, "weekdays must contain unique days from 0 to 6"},
      {{9, 0, 0, V{1, 1}, {}}, "weekdays must contain unique days from 0 to 6"},
      {{9, 0, 0, V{7}, {}}, "weekdays must contain unique days from 0 to 6"},
      {{9, 0, 0, V{0, 1, 2, 3, 4, 5, 6}, {}}, ""},
      {{9, 0, 0, V{1}, 4u}, "intervalMinutes must be between 5 and 1440"},
      {{9, 0, 0, {}, 1441u}, "intervalMinutes must be between 5 and 1440"},
      {{9, 0, 0, {}, 5u}, ""},
      {{9, 0, 0, {}, 1440u}, ""},
  };
  for (const Case& c : cases) {
    auto v = c.s.validate();
    if (*c.error == 0) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.error;
      EXPECT_EQ(v.error().message, c.error);
      // An invalid schedule has no next run, whatever the cadence.
      for (const char* cadence : {"hourly", "interval", "daily", "weekly"})
        EXPECT_FALSE(c.s.next_in(zone("UTC"), cadence, 0)) << cadence;
    }
  }
}

TEST(ScheduleNext, EdgeCases) {
  const date::time_zone* berlin = zone("Europe/Berlin");
  const int64_t kMin = 60'000, kDay = 86'400'000;
  Schedule nine = at(9, 0);
  Schedule every5 = at(0, 0);
  every5.interval_minutes = 5;
  Schedule every1440 = at(0, 0);
  every1440.interval_minutes = 1440;
  Schedule mondays = at(9, 0, 0);
  Schedule weekend = nine;
  weekend.weekday = 0;
  weekend.weekdays = std::vector<uint32_t>{5, 6};
  const int64_t nine_mon = local_ms(berlin, 2024, 6, 3, 9, 0);  // a Monday
  const int64_t hourly_now = local_ms(berlin, 2024, 6, 3, 10, 17, 23, 456);
  struct Case {
    const char* what;
    const Schedule& s;
    const char* cadence;
    int64_t now;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"daily before", nine, "daily", nine_mon - 30'000, nine_mon},
      {"daily exactly at", nine, "daily", nine_mon, nine_mon + kDay},
      {"daily 45 s after", nine, "daily", nine_mon + 45'000, nine_mon + kDay},
      {"weekly monday", mondays, "weekly", nine_mon + kMin, nine_mon + 7 * kDay},
      {"weekly sunday before", mondays, "weekly", nine_mon - kDay, nine_mon},
      {"weekdays win over weekday", weekend, "weekly", nine_mon, nine_mon + 5 * kDay},
      {"weekdays sunday", weekend, "weekly", nine_mon + 5 * kDay, nine_mon + 6 * kDay},
      {"hourly", nine, "hourly", hourly_now, hourly_now + 3'600'000},
      {"interval 5", every5, "interval", hourly_now, hourly_now + 300'000},
      {"interval 1440", every1440, "interval", hourly_now, hourly_now + kDay},
      {"interval absent", nine, "interval", hourly_now, std::nullopt},
      {"manual", nine, "manual", hourly_now, std::nullopt},
      {"unknown cadence", nine, "Daily", hourly_now, std::nullopt},
      {"hourly overflow", nine, "hourly", INT64_MAX - 1000, std::nullopt},
      {"interval overflow", every5, "interval", INT64_MAX - 1000, std::nullopt},
      {"far future", nine, "daily", INT64_MAX - 1000, std::nullopt},
      // Spring forward (02:00 -> 03:00 on 31 March 2024): 02:30 does not exist that night.
      {"skipped time", at(2, 30), "daily", local_ms(berlin, 2024, 3, 30, 21, 0),
       local_ms(berlin, 2024, 4, 1, 2, 30)},
      // Fall back (03:00 -> 02:00 on 27 October 2024): the first 02:30, and no second one.
      {"repeated time", at(2, 30), "daily", local_ms(berlin, 2024, 10, 26, 21, 0),
       utc_ms(2024, 10, 27, 0, 30)},
      {"after the first of a repeated time", at(2, 30), "daily", utc_ms(2024, 10, 27, 0, 45),
       local_ms(berlin, 2024, 10, 28, 2, 30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.next_in(berlin, c.cadence, c.now), c.want) << c.what;
    EXPECT_EQ(c.s.next_walk_in(berlin, c.cadence, c.now), c.want) << c.what;
  }
}

TEST(ScheduleNext, LocalZoneFollowsTz) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kathmandu", 1);
  const int64_t now = utc_ms(2024, 6, 3, 0, 0);
  auto got = at(9, 0).next("daily", now);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  EXPECT_EQ(got, utc_ms(2024, 6, 3, 3, 15));  // 09:00 at +05:45
}

// The jumping search against the plain walk over random instants, schedules and zones.
TEST(ScheduleNext, JumpEqualsWalk) {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "Asia/Kathmandu", "Pacific/Apia", "America/St_Johns",
                         "Europe/Dublin", "Africa/Casablanca", "Antarctica/Troll", "UTC",
                         "Asia/Kolkata", "America/Sao_Paulo"};
  std::mt19937_64 rng(47);
  // Instants from 1900 (local mean times with offsets in seconds) to 2045.
  std::uniform_int_distribution<int64_t> when(-2'208'988'800'000, 2'366'841'600'000);
  std::uniform_int_distribution<uint32_t> hour(0, 23), minute(0, 59), day(0, 6), pick(0, 3);
  for (int i = 0; i < 400; ++i) {
    const date::time_zone* z = zone(zones[i % std::size(zones)]);
    Schedule s = at(hour(rng), pick(rng) == 0 ? 0 : minute(rng), day(rng));
    if (pick(rng) == 0) s.weekdays = std::vector<uint32_t>{day(rng), (day(rng) + 1) % 7};
    if (s.weekdays && (*s.weekdays)[0] == (*s.weekdays)[1]) s.weekdays->pop_back();
    const char* cadence = pick(rng) < 2 ? "daily" : "weekly";
    int64_t now = when(rng);
    ASSERT_EQ(s.next_in(z, cadence, now), s.next_walk_in(z, cadence, now))
        << z->name() << " " << cadence << " " << s.hour << ":" << s.minute << " now=" << now;
  }
}

// The Part's walk written again in Python over zoneinfo; both our searches must agree with it
// around clock changes of zones with odd offsets and a skipped day.
TEST(ScheduleNext, AgreesWithZoneinfo) {
  const char* script = R"PY(
import sys, datetime, zoneinfo
out = []
for line in open(sys.argv[1]):
    zname, cadence, hour, minute, weekday, days, now = line.split()
    hour, minute, weekday, now = int(hour), int(minute), int(weekday), int(now)
    days = None if days == '-' else [int(d) for d in days.split(',')]
    z = zoneinfo.ZoneInfo(zname)
    loc = lambda ms: datetime.datetime.fromtimestamp(ms // 1000, tz=z)
    n = loc(now)
    passed = n.hour > hour or (n.hour == hour and n.minute >= minute)
    start = (now // 60000 + 1) * 60000
    found = 'none'
    for i in range(11520):
        t = start + i * 60000
        c = loc(t)
        if c.minute != minute: continue
        if passed and c.date() == n.date(): continue
        if c.hour != hour: continue
        if cadence == 'weekly':
            wd = c.weekday()
            if (wd not in days) if days is not None else (wd != weekday): continue
        found = str(t)
        break
    out.append(found)
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";
  struct Transition {
    const char* zone;
    int64_t at;
  };
  const Transition transitions[] = {
      {"Europe/Berlin", utc_ms(2024, 3, 31, 1, 0)},
      {"Europe/Berlin", utc_ms(2024, 10, 27, 1, 0)},
      {"America/New_York", utc_ms(2024, 3, 10, 7, 0)},
      {"America/New_York", utc_ms(2024, 11, 3, 6, 0)},
      {"Australia/Lord_Howe", utc_ms(2024, 4, 6, 15, 0)},   // 02:00 -> 01:30
      {"Australia/Lord_Howe", utc_ms(2024, 10, 5, 15, 30)},  // 02:00 -> 02:30
      {"Asia/Kathmandu", utc_ms(1985, 12, 31, 18, 30)},     // +05:30 -> +05:45
      {"Asia/Kathmandu", utc_ms(2024, 6, 1, 0, 0)},
      {"Pacific/Apia", utc_ms(2011, 12, 30, 10, 0)},  // 29 December is followed by 31 December
  };
  const int64_t around[] = {-26 * 3'600'000LL, -3 * 3'600'000LL, -40 * 60'000LL - 1234,
                            20 * 60'000LL, 5 * 3'600'000LL + 59'999};
  struct Sched {
    const char* cadence;
    Schedule s;
  };
  const Sched schedules[] = {
      {"daily", at(2, 30)},
      {"daily", at(1, 45)},
      {"daily", at(0, 0)},
      {"daily", at(23, 50)},
      {"weekly", at(2, 15, 4)},
      {"weekly", at(9, 0, 5)},
      {"weekly", Schedule{1, 50, 0, std::vector<uint32_t>{5, 6}, {}}},
      {"weekly", Schedule{0, 30, 0, std::vector<uint32_t>{3}, {}}},
  };
  test_files::TempDir tmp("velt-schedule-zoneinfo");
  std::ostringstream input;
  struct Asked {
    const Transition* tr;
    const Sched* sc;
    int64_t now;
  };
  std::vector<Asked> asked;
  for (const Transition& tr : transitions) {
    for (int64_t d : around) {
      for (const Sched& sc : schedules) {
        asked.push_back({&tr, &sc, tr.at + d});
        std::string days = "-";
        if (sc.s.weekdays) {
          days.clear();
          for (uint32_t w : *sc.s.weekdays) days += (days.empty() ? "" : ",") + std::to_string(w);
        }
        input << tr.zone << ' ' << sc.cadence << ' ' << sc.s.hour << ' ' << sc.s.minute << ' '
              << sc.s.weekday << ' ' << days << ' ' << tr.at + d << '\n';
      }
    }
  }
  test_files::write(tmp.path() / "walk.py", script);
  test_files::write(tmp.path() / "in.txt", input.str());
  const std::string cmd = "python3 '" + (tmp.path() / "walk.py").string() + "' '" +
                          (tmp.path() / "in.txt").string() + "' '" +
                          (tmp.path() / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::istringstream results(test_files::read(tmp.path() / "out.txt"));
  std::string line;
  size_t i = 0;
  for (; std::getline(results, line) && i < asked.size(); ++i) {
    const Asked& a = asked[i];
    const std::optional<int64_t> want =
        line == "none" ? std::nullopt : std::optional<int64_t>(std::stoll(line));
    const date::time_zone* z = zone(a.tr->zone);
    EXPECT_EQ(a.sc->s.next_in(z, a.sc->cadence, a.now), want)
        << a.tr->zone << " " << a.sc->cadence << " " << a.sc->s.hour << ":" << a.sc->s.minute
        << " now=" << a.now;
    EXPECT_EQ(a.sc->s.next_walk_in(z, a.sc->cadence, a.now), want) << a.tr->zone;
  }
  EXPECT_EQ(i, asked.size());
}

}  // namespace
