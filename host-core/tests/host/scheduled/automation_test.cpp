// Due tasks, rescheduling and start-up recovery on a real database.
#include "scheduled/automation.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "scheduled/runs.h"
#include "scheduled/tasks.h"
#include "timestamps.h"

namespace {

using scheduled_test::ScheduledDb;

constexpr const char* kDaily = R"("schedule":{"hour":9,"minute":0,"weekday":0})";

class ScheduledAutomation : public ScheduledDb {
 protected:
  // A task whose stored nextRunAt is `next`.
  void task(const std::string& id, const std::string& cadence, int64_t next, bool enabled = true,
            int64_t created = 1, const std::string& schedule = kDaily) {
    insert_task(id, cadence,
                "{" + schedule + R"(,"nextRunAt":)" + std::to_string(next) + "}", created,
                enabled);
  }
  json::Value next_of(const std::string& id) { return config(id)["nextRunAt"]; }
  int64_t schedule_next(const std::string& cadence, int64_t now) {
    return *scheduled::timing::Schedule{9, 0, 0, {}, {}}.next(cadence, now);
  }
};

TEST_F(ScheduledAutomation, DueWindowLateAndRunning) {
  const int64_t now = db::now_ms();
  task("on-time", "daily", now - 60'000, true, 5);
  task("edge", "daily", now - 90'000, true, 4);
  task("late", "daily", now - 91'000, true, 3);
  task("busy", "daily", now - 1'000, true, 2);
  task("disabled", "daily", now - 500'000, false, 1);
  task("future", "daily", now + 1'000, true, 0);
  task("manual", "manual", now - 1'000, true, 6);
  insert_task("no-schedule", "daily", R"({"nextRunAt":1})", 7);
  ASSERT_TRUE(scheduled::begin_run(db_, "busy", std::nullopt));

  auto due = scheduled::automation::due(db_, now);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(*due, (std::vector<std::string>{"on-time", "edge"}));
  // The late one and the running one move to their next slot; the others are left alone.
  EXPECT_EQ(next_of("late"), schedule_next("daily", now));
  EXPECT_EQ(next_of("busy"), schedule_next("daily", now));
  EXPECT_EQ(next_of("on-time"), now - 60'000);
  EXPECT_EQ(next_of("disabled"), now - 500'000);
  EXPECT_EQ(next_of("future"), now + 1'000);
  EXPECT_EQ(next_of("manual"), now - 1'000);
  EXPECT_EQ(next_of("no-schedule"), 1);
}

TEST_F(ScheduledAutomation, RescheduleKeepsUpdatedAtAndReadsStrictly) {
  task("t", "weekly", 5);
  ASSERT_TRUE(scheduled::automation::reschedule(db_, "t", 1'000));
  EXPECT_EQ(next_of("t"), schedule_next("weekly", 1'000));
  EXPECT_EQ(*db_.conn.query_i64("SELECT updated_at FROM scheduled_tasks WHERE id = 't'"), 1);
  EXPECT_TRUE(scheduled::automation::reschedule(db_, "unknown", 1'000));

  // A stored text that is not JSON, or not an object, is an error, not an exception.
  insert_task("bad", "daily", "{not json", 2);
  insert_task("array", "daily", "[1]", 3);
  EXPECT_FALSE(scheduled::automation::reschedule(db_, "bad", 1'000));
  auto array = scheduled::automation::reschedule(db_, "array", 1'000);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "scheduled task configuration is not a JSON object");
  EXPECT_EQ(config_text("bad"), "{not json");
  // Recovery passes over them: they have no schedule.
  EXPECT_TRUE(scheduled::automation::recover(db_));
}

TEST_F(ScheduledAutomation, RecoverMovesScheduledTasksOnly) {
  const int64_t before = db::now_ms();
  task("hourly", "hourly", before - 5 * 3'600'000, true, 1);
  task("manual", "manual", before - 1'000, true, 2);
  insert_task("plain", "manual", R"({"nextRunAt":42})", 3);
  task("daily", "daily", 7, false, 4);
  ASSERT_TRUE(scheduled::automation::recover(db_));
  const int64_t after = db::now_ms();
  // Several missed hourly slots: one hour after start-up, nothing caught up.
  const int64_t hourly = next_of("hourly").get<int64_t>();
  EXPECT_GE(hourly, before + 3'600'000);
  EXPECT_LE(hourly, after + 3'600'000);
  EXPECT_EQ(next_of("manual"), nullptr);
  EXPECT_EQ(next_of("plain"), 42);
  EXPECT_GT(next_of("daily").get<int64_t>(), before);
}

TEST_F(ScheduledAutomation, ErrorsEndTheCalls) {
  const int64_t now = db::now_ms();
  task("late", "daily", now - 100'000);
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE ON scheduled_tasks BEGIN SELECT RAISE(ABORT, 'no'); "
      "END"));
  auto due = scheduled::automation::due(db_, now);
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().message, "no");
  auto recovered = scheduled::automation::recover(db_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "no");
  EXPECT_FALSE(db_.conn.in_transaction());
  EXPECT_EQ(next_of("late"), now - 100'000);
}

}  // namespace
