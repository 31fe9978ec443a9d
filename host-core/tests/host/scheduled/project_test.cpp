// Scheduled tasks bound to a project folder, on a real database file: which tasks a folder
// binds (through links, trailing slashes and odd configurations), the running check, and the
// pause that disables them all or none.
#include "scheduled/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"

namespace {

namespace fs = std::filesystem;

class ScheduledProject : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "proj" / "sub");
    fs::create_directories(tmp_ / "other");
    fs::create_directory_symlink(tmp_ / "proj", tmp_ / "link");
    project_ = fs::canonical(tmp_ / "proj").string();
    auto db = db::model::Database::open(tmp_ / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    // id, config_json, in creation order (oldest first).
    const std::vector<std::pair<std::string, std::string>> tasks = {
        {"exact", R"({"workspacePath":")" + project_ + R"("})"},
        {"other", R"({"workspacePath":")" + (tmp_ / "other").string() + R"("})"},
        {"slash", R"({"workspacePath":")" + project_ + R"(/","mode":"agent"})"},
        {"none", "{}"},
        {"null", R"({"workspacePath":null})"},
        {"number", R"({"workspacePath":5})"},
        {"array", R"([{"workspacePath":")" + project_ + R"("}])"},
        {"garbage", "not json"},
        {"sub", R"({"workspacePath":")" + project_ + R"(/sub"})"},
        {"link", R"({"workspacePath":")" + (tmp_ / "link").string() + R"("})"},
    };
    int64_t created = 100;
    for (const auto& [id, config] : tasks) {
      auto done = db_.conn.execute(
          "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) "
          "VALUES (?1, 't', 'p', ?2, ?3, 1)",
          id, config, created++);
      ASSERT_TRUE(done) << done.error().message;
    }
  }

  void run(const std::string& id, const std::string& task, const std::string& status) {
    auto done = db_.conn.execute(
        "INSERT INTO task_runs (id, task_id, status, started_at) VALUES (?1, ?2, ?3, 1)", id, task,
        status);
    ASSERT_TRUE(done) << done.error().message;
  }
  // "id:enabled" for every task, by id.
  std::vector<std::string> enabled() {
    std::vector<std::string> out;
    auto st =
        db_.conn.prepare("SELECT id, enabled, updated_at > 1 FROM scheduled_tasks ORDER BY id");
    EXPECT_TRUE(st);
    while (auto more = st->step()) {
      if (!*more) break;
      out.push_back(*st->get_text(0) + ":" + std::to_string(*st->get_i64(1)) +
                    (*st->get_i64(2) ? " touched" : ""));
    }
    return out;
  }

  test_files::TempDir tmp_{"velt-scheduled-project"};
  std::string project_;
  db::model::Database db_;
};

TEST_F(ScheduledProject, BindsByCanonicalWorkspacePath) {
  using Ids = std::vector<std::string>;
  // Newest created first; the same set whichever spelling of the folder is asked for.
  for (const std::string& asked : {project_, project_ + "/", (tmp_ / "link").string(),
                                   (tmp_ / "proj" / "sub" / "..").string()}) {
    auto ids = scheduled::project::bound_task_ids(db_, asked);
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, (Ids{"link", "slash", "exact"})) << asked;
  }
  auto blank = scheduled::project::bound_task_ids(db_, " ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST_F(ScheduledProject, RunningOnlyForARunningRunOfABoundTask) {
  auto running = [&] { return *scheduled::project::has_running_tasks(db_, project_); };
  EXPECT_FALSE(running());
  run("r1", "other", "running");
  run("r2", "none", "running");
  run("r3", "exact", "completed");
  run("r4", "link", "error");
  EXPECT_FALSE(running());
  run("r5", "slash", "running");
  EXPECT_TRUE(running());
  EXPECT_TRUE(*scheduled::project::has_running_tasks(db_, (tmp_ / "link").string()));
  EXPECT_FALSE(*scheduled::project::has_running_tasks(db_, (tmp_ / "other" / "x").string()));
}

TEST_F(ScheduledProject, PauseDisablesBoundTasksOnly) {
  ASSERT_TRUE(scheduled::project::pause(db_, (tmp_ / "link").string()));
  EXPECT_EQ(enabled(), (std::vector<std::string>{"array:1", "exact:0 touched", "garbage:1",
                                                 "link:0 touched", "none:1", "null:1", "number:1",
                                                 "other:1", "slash:0 touched", "sub:1"}));
  // Pausing again, or a folder with no task, changes nothing else and does not fail.
  ASSERT_TRUE(scheduled::project::pause(db_, project_));
  ASSERT_TRUE(scheduled::project::pause(db_, (tmp_ / "nowhere").string()));
  EXPECT_EQ(enabled()[0], "array:1");
}

TEST_F(ScheduledProject, PauseIsOneTransaction) {
  // The second bound task (in list order) refuses its update: the first must not stay disabled.
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE ON scheduled_tasks WHEN OLD.id = 'slash' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto paused = scheduled::project::pause(db_, project_);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "refused");
  EXPECT_EQ(*db_.conn.query_i64("SELECT SUM(enabled) FROM scheduled_tasks"), 10);
  EXPECT_FALSE(db_.conn.in_transaction());
}

}  // namespace
