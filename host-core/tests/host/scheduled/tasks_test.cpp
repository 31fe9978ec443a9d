// The task store on a real database: create, update, delete and import with their configuration
// rules, and the record read back from a row.
#include "scheduled/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "scheduled/runs.h"
#include "text/uuid.h"

namespace {

using scheduled::ScheduledTask;
using scheduled_test::ScheduledDb;

class ScheduledTasks : public ScheduledDb {
 protected:
  ScheduledTask create(std::string_view text) {
    auto t = scheduled::create_task(db_, params(text));
    EXPECT_TRUE(t) << text << ": " << t.error().message;
    return t ? *t : ScheduledTask{};
  }
  std::optional<ScheduledTask> update(const std::string& text) {
    auto t = scheduled::update_task(db_, params(text));
    EXPECT_TRUE(t) << text << ": " << t.error().message;
    return t ? *t : std::nullopt;
  }
};

TEST_F(ScheduledTasks, CreateTitleCadenceEnabledAndMode) {
  const std::string long_title(200, 'x');
  const std::string greek = std::string(79, 'a') + "\xce\xb1\xce\xb2";  // 81 characters
  struct Case {
    std::string params;
    std::string title, cadence, mode;
    bool enabled;
  };
  const Case cases[] = {
      {R"({"title":"  ","prompt":""})", "Scheduled task", "manual", "agent", true},
      {R"({"prompt":"do it"})", "do it", "manual", "agent", true},
      {R"({"title":"  keep spaces  ","prompt":"p"})", "  keep spaces  ", "manual", "agent", true},
      {R"({"title":")" + long_title + R"(","prompt":"p"})", std::string(80, 'x'), "manual",
       "agent", true},
      {R"({"title":")" + greek + R"(","prompt":"p"})", std::string(79, 'a') + "\xce\xb1",
       "manual", "agent", true},
      {R"({"prompt":"p","enabled":"no"})", "p", "manual", "agent", true},
      {R"({"prompt":"p","enabled":false})", "p", "manual", "agent", false},
      {R"({"prompt":"p","cadence":"Daily"})", "p", "manual", "agent", true},
      {R"({"prompt":"p","cadence":"hourly","mode":"chat"})", "p", "hourly", "plan", true},
      {R"({"prompt":"p","operatingMode":"goal"})", "p", "manual", "goal", true},
      {R"({"prompt":"p","config":"{\"mode\":\"goal\",\"x\":1}"})", "p", "manual", "goal", true},
      {R"({"prompt":"p","configJson":{"mode":"plan"},"config":{"mode":"goal"}})", "p", "manual",
       "plan", true},
  };
  for (const Case& c : cases) {
    ScheduledTask t = create(c.params);
    EXPECT_EQ(t.title, c.title) << c.params;
    EXPECT_EQ(t.cadence, c.cadence) << c.params;
    EXPECT_EQ(t.mode, c.mode) << c.params;
    EXPECT_EQ(t.enabled, c.enabled) << c.params;
    EXPECT_EQ(config(t.id)["mode"], c.mode) << c.params;
    EXPECT_TRUE(text::is_uuid_v4_text(t.id));
  }
  // Other keys of a client's configuration are stored unchanged.
  ScheduledTask t = create(R"({"prompt":"p","config":{"x":[1,{"y":2}]}})");
  EXPECT_EQ(config_text(t.id), R"({"mode":"agent","x":[1,{"y":2}]})");
}

TEST_F(ScheduledTasks, CreateComputesTheScheduleAndRefusesBadInput) {
  ScheduledTask t = create(
      R"({"prompt":"p","cadence":"daily","schedule":{"hour":9,"minute":0,"weekday":0},
          "workspacePath":")" + (tmp_.path() / "." ).string() + R"(/","sessionMode":"reuse",
          "providerId":"prov","modelId":"m","thinkingLevel":"high","permissionMode":"auto"})");
  ASSERT_TRUE(t.schedule);
  ASSERT_TRUE(t.next_run_at);
  EXPECT_EQ(t.workspace_path, std::filesystem::canonical(tmp_.path()).string());
  EXPECT_EQ(t.session_mode, "reuse");
  EXPECT_EQ(t.provider_id, "prov");
  EXPECT_EQ(t.thinking_level, "high");
  EXPECT_EQ(t.permission_mode, "auto");
  EXPECT_TRUE(t.calendar_configured);
  const json::Value out = scheduled::to_json_value(t);
  EXPECT_FALSE(out.contains("calendarConfigured"));
  EXPECT_FALSE(out.contains("workspacePathSet"));
  EXPECT_FALSE(out.contains("lastRunAt"));
  EXPECT_EQ(out["schedule"].dump(), R"({"hour":9,"minute":0,"weekday":0})");

  struct Refusal {
    const char* params;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"({"prompt":"p","cadence":"interval","schedule":{"hour":9,"minute":0,"weekday":0}})",
       "an interval schedule requires intervalMinutes"},
      {R"({"prompt":"p","cadence":"interval"})", "an interval schedule requires intervalMinutes"},
      {R"({"prompt":"p","schedule":{"hour":9,"minute":0,"weekday":0,"tz":"UTC"}})",
       "unknown field `tz`, expected one of `hour`, `minute`, `weekday`, `weekdays`, "
       "`intervalMinutes`"},
      {R"({"prompt":"p","schedule":{"hour":25,"minute":0,"weekday":0}})",
       "invalid schedule time or weekday"},
      {R"({"prompt":"p","providerId":"x"})",
       "providerId and modelId must be nonempty strings together, or both null"},
      {R"({"prompt":"p","providerId":null})",
       "providerId and modelId must be nonempty strings together, or both null"},
      {R"({"prompt":"p","providerId":" ","modelId":"m"})",
       "providerId and modelId must be nonempty strings together, or both null"},
      {R"({"prompt":"p","thinkingLevel":"huge"})",
       "thinkingLevel must be a supported session thinking level or null"},
      {R"({"prompt":"p","permissionMode":"inherit"})",
       "permissionMode must be ask, accept-edits, auto, or null"},
      {R"({"prompt":"p","sessionMode":"always"})", "sessionMode must be perRun, reuse, or null"},
      {R"({"prompt":"p","workspacePath":5})", "workspacePath must be a string or null"},
  };
  for (const Refusal& r : refusals) {
    auto t2 = scheduled::create_task(db_, params(r.params));
    ASSERT_FALSE(t2) << r.params;
    EXPECT_EQ(t2.error().message, r.error);
  }
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM scheduled_tasks"), 1);
}

TEST_F(ScheduledTasks, ProviderPairLongIdsAreRefused) {
  const std::string ok(256, 'p'), too_long(257, 'p');
  EXPECT_TRUE(scheduled::create_task(
      db_, params(R"({"prompt":"p","providerId":")" + ok + R"(","modelId":"m"})")));
  auto refused = scheduled::create_task(
      db_, params(R"({"prompt":"p","providerId":"p","modelId":")" + too_long + R"("})"));
  ASSERT_FALSE(refused);
}

TEST_F(ScheduledTasks, RowDerivedFields) {
  struct Case {
    const char* cadence;
    const char* config;
    const char* json;  // the task's JSON without the fixed fields
  };
  const Case cases[] = {
      {"manual", "{}", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", "not json", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"([1])", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"({"providerId":"p"})", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"({"providerId":" p ","modelId":"m"})",
       R"({"mode":"agent","modelId":"m","providerId":" p ","sessionMode":"perRun"})"},
      {"manual", R"({"operatingMode":"goal","sessionMode":"Reuse","permissionMode":"inherit"})",
       R"({"mode":"goal","sessionMode":"perRun"})"},
      {"manual", R"({"mode":5,"operatingMode":"goal"})", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"({"schedule":{"hour":9,"minute":0},"nextRunAt":1.5})",
       R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"({"nextRunAt":18446744073709551615})", R"({"mode":"agent","sessionMode":"perRun"})"},
      {"manual", R"({"nextRunAt":0,"thinkingLevel":"max","workspacePath":null})",
       R"({"mode":"agent","nextRunAt":"1970-01-01T00:00:00.000Z","sessionMode":"perRun","thinkingLevel":"max"})"},
      {"daily", R"({"schedule":[9,30,1]})",
       R"({"mode":"agent","schedule":{"hour":9,"minute":30,"weekday":1},"sessionMode":"perRun"})"},
  };
  int64_t created = 1;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(created);
    insert_task(id, c.cadence, c.config, created++);
    auto t = scheduled::get_task(db_, id);
    ASSERT_TRUE(t && *t) << c.config;
    json::Value v = scheduled::to_json_value(**t);
    for (const char* fixed :
         {"id", "title", "prompt", "cadence", "enabled", "createdAt", "updatedAt"}) {
      EXPECT_TRUE(v.contains(fixed));
      v.erase(fixed);
    }
    EXPECT_EQ(v.dump(), c.json) << c.config;
  }
  // calendarConfigured: stored boolean, else daily or weekly; workspacePathSet also for null.
  auto derived = [&](const char* cadence, const char* cfg) {
    insert_task("c" + std::to_string(created), cadence, cfg, created);
    auto t = scheduled::get_task(db_, "c" + std::to_string(created++));
    return std::make_pair((*t)->calendar_configured, (*t)->workspace_path_set);
  };
  EXPECT_EQ(derived("daily", "{}"), std::make_pair(true, false));
  EXPECT_EQ(derived("weekly", R"({"calendarConfigured":false})"), std::make_pair(false, false));
  EXPECT_EQ(derived("hourly", R"({"calendarConfigured":"yes","workspacePath":null})"),
            std::make_pair(false, true));
  // Newest created first.
  auto all = scheduled::list_tasks(db_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front().id, "c" + std::to_string(created - 1));
  EXPECT_EQ(all->back().id, "t1");
  EXPECT_FALSE(*scheduled::get_task(db_, "nope"));
}

TEST_F(ScheduledTasks, UpdateMergesAndKeepsWhatItShould) {
  ScheduledTask t = create(
      R"({"prompt":"p","cadence":"daily","schedule":{"hour":9,"minute":0,"weekday":0},
          "config":{"sessionMode":"reuse","thinkingLevel":"low","keep":true}})");
  // The stored configuration of a task made before `calendarConfigured` was recorded.
  json::Value c = config(t.id);
  c.erase("calendarConfigured");
  const int64_t next = c["nextRunAt"].get<int64_t>();
  ASSERT_TRUE(db_.conn.execute("UPDATE scheduled_tasks SET config_json = ?1 WHERE id = ?2",
                               c.dump(), t.id));

  // Only the title: nothing recomputed, calendarConfigured filled in, title kept as given.
  auto u = update(R"({"id":")" + t.id + R"(","title":"  new  "})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->title, "  new  ");
  json::Value after = config(t.id);
  EXPECT_EQ(after["nextRunAt"], next);
  EXPECT_EQ(after["calendarConfigured"], true);
  after.erase("calendarConfigured");
  EXPECT_EQ(after, c);

  // A configuration patch holding only sessionMode keeps every other key.
  u = update(R"({"id":")" + t.id + R"(","config":{"sessionMode":"perRun"}})");
  ASSERT_TRUE(u);
  after = config(t.id);
  EXPECT_EQ(after["sessionMode"], "perRun");
  EXPECT_EQ(after["keep"], true);
  EXPECT_EQ(after["thinkingLevel"], "low");
  EXPECT_EQ(after["nextRunAt"], next);
  EXPECT_TRUE(after.contains("schedule"));

  // Only enabled: nextRunAt recomputed from now (still the next 09:00 of the local zone).
  ASSERT_TRUE(db_.conn.execute(
      "UPDATE scheduled_tasks SET config_json = json_set(config_json, '$.nextRunAt', 1) "
      "WHERE id = ?1", t.id));
  u = update(R"({"id":")" + t.id + R"(","enabled":false})");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->enabled);
  EXPECT_EQ(config(t.id)["nextRunAt"], next);

  // Both of the provider pair null remove the stored pair; a lone providerId is refused.
  ASSERT_TRUE(update(R"({"id":")" + t.id + R"(","providerId":"p","modelId":"m"})"));
  EXPECT_EQ(config(t.id)["providerId"], "p");
  auto refused = scheduled::update_task(db_, params(R"({"id":")" + t.id + R"(","providerId":"x"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(config(t.id)["providerId"], "p");
  ASSERT_TRUE(update(R"({"id":")" + t.id + R"(","providerId":null,"modelId":null})"));
  EXPECT_FALSE(config(t.id).contains("providerId"));
  EXPECT_FALSE(config(t.id).contains("modelId"));

  // The mode: given directly, or from the merged configuration.
  EXPECT_EQ(update(R"({"id":")" + t.id + R"(","operatingMode":"goal"})")->mode, "goal");
  EXPECT_EQ(update(R"({"id":")" + t.id + R"(","mode":7})")->mode, "agent");
  EXPECT_EQ(update(R"({"id":")" + t.id + R"(","config":{"mode":"plan"}})")->mode, "plan");

  // A schedule set to null under a non-calendar cadence clears nextRunAt.
  u = update(R"({"id":")" + t.id + R"(","cadence":"manual","schedule":null})");
  ASSERT_TRUE(u);
  EXPECT_EQ(config(t.id)["nextRunAt"], nullptr);
  EXPECT_EQ(config(t.id)["calendarConfigured"], false);

  // Unknown or non-text ids.
  EXPECT_FALSE(update(R"({"id":"nope","title":"x"})"));
  EXPECT_FALSE(update(R"({"id":5,"title":"x"})"));
}

TEST_F(ScheduledTasks, CalendarConfiguredUnderOtherCadences) {
  ScheduledTask t = create(
      R"({"prompt":"p","cadence":"hourly","schedule":{"hour":9,"minute":0,"weekday":0}})");
  // Not daily or weekly, and no earlier schedule: not confirmed.
  EXPECT_EQ(config(t.id)["calendarConfigured"], false);
  ASSERT_TRUE(db_.conn.execute(
      "UPDATE scheduled_tasks SET config_json = json_set(config_json, '$.calendarConfigured', "
      "json('true')) WHERE id = ?1", t.id));
  // The same schedule again keeps the flag; another one clears it.
  ASSERT_TRUE(update(R"({"id":")" + t.id + R"(","schedule":[9,0,0]})"));
  EXPECT_EQ(config(t.id)["calendarConfigured"], true);
  ASSERT_TRUE(update(R"({"id":")" + t.id + R"(","schedule":[9,1,0]})"));
  EXPECT_EQ(config(t.id)["calendarConfigured"], false);
}

TEST_F(ScheduledTasks, DeleteCascadesAndRefusesRunning) {
  ScheduledTask t = create(R"({"prompt":"p"})");
  auto run = scheduled::begin_run(db_, t.id, std::nullopt);
  ASSERT_TRUE(run);
  auto refused = scheduled::delete_task(db_, t.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot delete a running task");
  ASSERT_TRUE(*scheduled::finish_run(db_, *run, "completed", std::nullopt));
  EXPECT_TRUE(*scheduled::delete_task(db_, t.id));
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM task_runs"), 0);
  EXPECT_FALSE(*scheduled::delete_task(db_, t.id));
}

TEST_F(ScheduledTasks, ImportInsertsOnceAndStoresAsGiven) {
  const std::vector<json::Value> batch = {
      params(R"({"id":"a","prompt":"p1","title":")" + std::string(100, 'y') +
             R"(","cadence":"weekly","createdAt":"2024-01-02T03:04:05.678Z",
             "config":{"schedule":{"hour":1,"minute":2,"weekday":3},"nextRunAt":5,
                       "calendarConfigured":false},
             "thinkingLevel":"minimal","enabled":false})"),
      params(R"({"id":"a","prompt":"second"})"),
      params(R"({"id":"b","prompt":"p2","providerId":"x","config":{"providerId":"keep"}})"),
      params(R"({"id":5,"prompt":"p"})"),
      params(R"({"id":"c"})"),
      params(R"("not an object")"),
  };
  auto n = scheduled::import_tasks(db_, batch);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  auto a = *scheduled::get_task(db_, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, std::string(100, 'y'));
  EXPECT_EQ(a->prompt, "p1");
  EXPECT_EQ(a->created_at, "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(a->updated_at, a->created_at);
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(config_text("a"),
            R"({"calendarConfigured":false,"mode":"agent","nextRunAt":5,)"
            R"("schedule":{"hour":1,"minute":2,"weekday":3},"thinkingLevel":"minimal"})");
  // Invalid execution input is dropped, the configuration kept as it came.
  EXPECT_EQ(config_text("b"), R"({"mode":"agent","providerId":"keep"})");
  EXPECT_EQ(*scheduled::import_tasks(db_, {params(R"({"id":"a","prompt":"again"})")}), 0);
  EXPECT_EQ((*scheduled::get_task(db_, "a"))->prompt, "p1");
}

TEST_F(ScheduledTasks, ImportIsOneTransaction) {
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON scheduled_tasks WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto n = scheduled::import_tasks(
      db_, {params(R"({"id":"ok","prompt":"p"})"), params(R"({"id":"bad","prompt":"p"})")});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "refused");
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM scheduled_tasks"), 0);
  EXPECT_FALSE(db_.conn.in_transaction());
}

}  // namespace
