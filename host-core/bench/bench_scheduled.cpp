// Scheduled-task timing at its heaviest:
//   * Schedule::next of a weekly schedule whose next day is six days away (in Europe/Berlin),
//     the jumping search against the plain minute walk it must equal, timed in alternation
//     (target <= 50 us a call);
//   * automation::recover over 1,000 daily and weekly tasks on a real database file, the start-up
//     cost (target <= 200 ms).
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_scheduled [--runs=N]
#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "db/model.h"
#include "scheduled/automation.h"
#include "scheduled/timing.h"
#include "timing.h"
#include "fail.h"

namespace {

using bench::die;

using bench::Timing;

void print(const char* what, const Timing& t, double scale, const char* unit) {
  std::printf("  %-52s p50 %9.3f %s  p90 %9.3f %s  cpu %9.3f %s\n", what, t.p50 * scale, unit,
              t.p90 * scale, unit, t.cpu_p50 * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) runs = std::atoi(a.c_str() + 7);
  }

  // Monday 3 June 2024, 12:00 in Berlin; the schedule's day is Sunday at 10:00.
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const auto local = date::local_days(date::year(2024) / 6 / 3) + std::chrono::hours(12);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          berlin->to_sys(local).time_since_epoch())
                          .count();
  const scheduled::timing::Schedule weekly{10, 0, 6, {}, {}};
  const auto fast = weekly.next_in(berlin, "weekly", now);
  const auto walk = weekly.next_walk_in(berlin, "weekly", now);
  if (!fast || fast != walk) die("the search and the walk disagree");
  std::printf("next run %.1f days away\n", static_cast<double>(*fast - now) / 86'400'000.0);
  constexpr int kCalls = 200;
  volatile int64_t sink = 0;
  auto [jump_t, walk_t] = bench::time_pair_ms(
      runs,
      [&] {
        for (int i = 0; i < kCalls; ++i) sink = *weekly.next_in(berlin, "weekly", now + i);
      },
      [&] {
        for (int i = 0; i < kCalls; ++i) sink = *weekly.next_walk_in(berlin, "weekly", now + i);
      });
  const double per_call_us = 1000.0 / kCalls;
  print("Schedule::next, weekly, six days on (per call)", jump_t, per_call_us, "us");
  print("plain minute walk (per call)", walk_t, per_call_us, "us");
  std::printf("  target <= 50 us: %s; the walk takes %.0fx as long\n",
              jump_t.p50 * per_call_us <= 50.0 ? "met" : "NOT MET", walk_t.p50 / jump_t.p50);

  test_files::TempDir tmp("velt-bench-scheduled");
  auto db = db::model::Database::open(tmp.path() / "tarn.sqlite");
  if (!db) die("open: " + db.error().message);
  {
    auto tx = db->conn.transaction();
    if (!tx) die(tx.error().message);
    for (int i = 0; i < 1000; ++i) {
      const bool daily = i % 2 == 0;
      const std::string config =
          std::string(R"({"mode":"agent","calendarConfigured":true,"nextRunAt":1,"schedule":{"hour":)") +
          std::to_string(i % 24) + R"(,"minute":)" + std::to_string(i % 60) + R"(,"weekday":)" +
          std::to_string(i % 7) + "}}";
      auto done = db->conn.execute(
          "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, created_at, "
          "updated_at) VALUES (?1, 't', 'p', ?2, ?3, ?4, ?4)",
          "task-" + std::to_string(i), daily ? "daily" : "weekly", config, int64_t{i});
      if (!done) die(done.error().message);
    }
    if (auto c = tx->commit(); !c) die(c.error().message);
  }
  Timing recover = bench::time_ms(runs, [&] {
    if (auto r = scheduled::automation::recover(*db); !r) die(r.error().message);
  });
  print("automation::recover, 1,000 daily and weekly tasks", recover, 1.0, "ms");
  std::printf("  target <= 200 ms: %s\n", recover.p50 <= 200.0 ? "met" : "NOT MET");
  return 0;
}
