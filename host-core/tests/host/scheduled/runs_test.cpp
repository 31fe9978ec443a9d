// Task runs on a real database: begin and finish, the lists, the latest run of every task, the
// session a task may reuse, and the query plans that keep them on the run index.
#include "scheduled/runs.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "scheduled/tasks.h"

namespace {

using scheduled_test::ScheduledDb;

class ScheduledRuns : public ScheduledDb {
 protected:
  void SetUp() override {
    ScheduledDb::SetUp();
    insert_task("t1", "manual", "{}", 1);
    insert_task("t2", "manual", "{}", 2);
  }
  void add_run(const std::string& id, const std::string& task, int64_t started,
               std::optional<std::string> session = std::nullopt,
               const std::string& status = "completed") {
    auto done = db_.conn.execute(
        "INSERT INTO task_runs (id, task_id, session_id, status, started_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        id, task, session, status, started);
    ASSERT_TRUE(done) << done.error().message;
  }
  int64_t project(const std::string& path) {
    auto done = db_.conn.execute(
        "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, 'p', 1, 1)",
        path);
    EXPECT_TRUE(done);
    return db_.conn.last_insert_rowid();
  }
  void session(const std::string& id, std::optional<int64_t> project_id, bool deleted = false) {
    auto done = db_.conn.execute(
        "INSERT INTO sessions (id, project_id, deleted_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 1, 1)",
        id, project_id, deleted ? std::optional<int64_t>(5) : std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::vector<std::string> ids(const Result<std::vector<scheduled::TaskRun>>& runs) {
    EXPECT_TRUE(runs) << runs.error().message;
    std::vector<std::string> out;
    if (runs)
      for (const auto& r : *runs) out.push_back(r.id);
    return out;
  }
  std::string plan(const std::string& sql) {
    auto st = db_.conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << st.error().message;
    std::string out;
    while (auto more = st->step()) {
      if (!*more) break;
      out += *st->get_text(3) + "\n";
    }
    return out;
  }
};

TEST_F(ScheduledRuns, BeginFinishAndJson) {
  auto run = scheduled::begin_run(db_, "t1", std::nullopt);
  ASSERT_TRUE(run) << run.error().message;
  auto task = *scheduled::get_task(db_, "t1");
  ASSERT_TRUE(task->last_run_at);
  EXPECT_EQ(task->updated_at, *task->last_run_at);
  auto listed = scheduled::list_runs(db_, "t1", 10);
  ASSERT_TRUE(listed && listed->size() == 1);
  json::Value v = scheduled::to_json_value(listed->front());
  EXPECT_EQ(v["sessionId"], nullptr);
  EXPECT_EQ(v["endedAt"], nullptr);
  EXPECT_EQ(v["errorCode"], nullptr);
  EXPECT_EQ(v["status"], "running");
  EXPECT_EQ(v["startedAt"], *task->last_run_at);
  EXPECT_EQ(v.size(), 7u);

  // An unknown status is stored as completed; the second finish changes nothing.
  EXPECT_TRUE(*scheduled::finish_run(db_, *run, "failed", "E1"));
  const int64_t ended = *db_.conn.query_i64("SELECT ended_at FROM task_runs");
  ASSERT_TRUE(db_.conn.execute("UPDATE task_runs SET ended_at = 7"));
  EXPECT_FALSE(*scheduled::finish_run(db_, *run, "error", std::nullopt));
  EXPECT_FALSE(*scheduled::finish_run(db_, "unknown", "error", std::nullopt));
  auto r = scheduled::list_runs(db_, std::nullopt, 1)->front();
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.error_code, "E1");
  EXPECT_EQ(r.ended_at, "1970-01-01T00:00:00.007Z");
  EXPECT_GT(ended, 0);

  for (const char* status : {"error", "aborted", "completed"}) {
    auto id = scheduled::begin_run(db_, "t2", std::nullopt);
    ASSERT_TRUE(*scheduled::finish_run(db_, *id, status, std::nullopt));
    auto st = db_.conn.prepare("SELECT status FROM task_runs WHERE id = ?1");
    ASSERT_TRUE(st && st->bind_all(*id) && *st->step());
    EXPECT_EQ(*st->get_text(0), status);
  }
}

TEST_F(ScheduledRuns, BeginLeavesNothingOnFailure) {
  // The run row is refused: the task's last_run_at must not stay written.
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON task_runs BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto run = scheduled::begin_run(db_, "t1", std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "no");
  EXPECT_FALSE((*scheduled::get_task(db_, "t1"))->last_run_at);
  EXPECT_FALSE(db_.conn.in_transaction());
}

TEST_F(ScheduledRuns, ListsAndLatest) {
  add_run("a", "t1", 10);
  add_run("b", "t1", 30);
  add_run("c", "t2", 20);
  add_run("z", "t2", 40);
  add_run("y", "t2", 40);  // same millisecond: the greater id is the latest
  EXPECT_EQ(ids(scheduled::list_runs(db_, "t1", 50)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(scheduled::list_runs(db_, "t1", 0)).size(), 1u);
  EXPECT_EQ(ids(scheduled::list_runs(db_, "t1", -5)).size(), 1u);
  EXPECT_EQ(ids(scheduled::list_runs(db_, std::nullopt, 3)).size(), 3u);
  EXPECT_EQ(ids(scheduled::latest_run_per_task(db_)), (std::vector<std::string>{"z", "b"}));
  for (int i = 0; i < 250; ++i) add_run("m" + std::to_string(i), "t1", 100 + i);
  EXPECT_EQ(ids(scheduled::list_runs(db_, "t1", 1000)).size(), 200u);
}

TEST_F(ScheduledRuns, ReusableSession) {
  const int64_t here = project("/work/here");
  const int64_t there = project("/work/there");
  session("s-here-old", here);
  session("s-here-deleted", here, true);
  session("s-there", there);
  session("s-none", std::nullopt);
  session("s-gone", here);
  add_run("r1", "t1", 10, "s-here-old");
  add_run("r2", "t1", 20, "s-none");
  add_run("r3", "t1", 30, "s-there");
  add_run("r4", "t1", 40, "s-here-deleted");
  add_run("r5", "t1", 50, "s-gone");
  add_run("r6", "t1", 60);
  add_run("r7", "t2", 70, "s-here-old");
  ASSERT_TRUE(db_.conn.execute("DELETE FROM sessions WHERE id = 's-gone'"));
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM task_runs WHERE session_id IS NULL"), 2);

  EXPECT_EQ(*scheduled::reusable_session(db_, "t1", "/work/here"), "s-here-old");
  EXPECT_EQ(*scheduled::reusable_session(db_, "t1", "/work/there"), "s-there");
  EXPECT_EQ(*scheduled::reusable_session(db_, "t1", std::nullopt), "s-none");
  EXPECT_EQ(*scheduled::reusable_session(db_, "t1", "/work/elsewhere"), std::nullopt);
  EXPECT_EQ(*scheduled::reusable_session(db_, "t3", "/work/here"), std::nullopt);
}

TEST_F(ScheduledRuns, QueriesUseTheRunIndex) {
  const std::string by_task = plan(
      "SELECT id, task_id, session_id, status, error_code, started_at, ended_at\n"
      "             FROM task_runs WHERE task_id = ?1 ORDER BY started_at DESC LIMIT ?2");
  EXPECT_NE(by_task.find("USING INDEX idx_task_runs"), std::string::npos) << by_task;
  EXPECT_EQ(by_task.find("TEMP B-TREE"), std::string::npos) << by_task;
  const std::string latest = plan(
      "SELECT id, task_id, session_id, status, error_code, started_at, ended_at\n"
      "         FROM task_runs\n         WHERE rowid = (\n"
      "             SELECT rowid FROM task_runs AS newer\n"
      "             WHERE newer.task_id = task_runs.task_id\n"
      "             ORDER BY newer.started_at DESC, newer.id DESC\n             LIMIT 1\n"
      "         )\n         ORDER BY started_at DESC");
  EXPECT_NE(latest.find("SEARCH newer USING INDEX idx_task_runs"), std::string::npos) << latest;
  const std::string reuse = plan(
      "SELECT r.session_id FROM task_runs r\n             JOIN sessions s ON s.id = r.session_id\n"
      "             LEFT JOIN projects p ON p.id = s.project_id\n"
      "             WHERE r.task_id = ?1 AND r.session_id IS NOT NULL AND s.deleted_at IS NULL\n"
      "               AND ((?2 IS NULL AND s.project_id IS NULL) OR p.path = ?2)\n"
      "             ORDER BY r.started_at DESC LIMIT 1");
  EXPECT_NE(reuse.find("SEARCH r USING INDEX idx_task_runs"), std::string::npos) << reuse;
}

}  // namespace
