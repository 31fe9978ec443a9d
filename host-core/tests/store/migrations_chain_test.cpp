#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "db/model.h"
#include "migrations_fixture.h"
#include "timestamps.h"

namespace fs = std::filesystem;
using migrations_test::build_fixture;
using migrations_test::exec;
using migrations_test::shape_of;

namespace {

class MigrationsTest : public ::testing::Test {
 protected:
  // Runs statements on the fixture file with a plain connection (foreign keys off).
  void seed(std::string_view sql) {
    auto c = db::Connection::open(path_);
    ASSERT_TRUE(c);
    exec(*c, sql);
  }

  int64_t version_of(const fs::path& p) {
    auto c = db::Connection::open(p);
    EXPECT_TRUE(c);
    return *c->query_i64("PRAGMA user_version");
  }

  std::set<std::string> backups() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".bak") != std::string::npos) out.insert(name);
    }
    return out;
  }

  // Each backup opens, holds the version its name says and passes the integrity check.
  void expect_backups_verified() {
    for (const auto& name : backups()) {
      const auto v = std::stoll(name.substr(name.find(".v") + 2));
      EXPECT_TRUE(db::migrations::verify_migration_backup(dir_ / name, v)) << name;
    }
  }

  test_files::TempDir tmp_{"velt-migrations"};
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / "tarn.sqlite";
};

std::set<std::string> expected_backups(int from) {
  std::set<std::string> out;
  auto add = [&](int v) { out.insert("tarn.sqlite.v" + std::to_string(v) + ".bak"); };
  if (from == 7) add(8);
  if (from <= 14) add(from);
  for (int v = std::max(from, 15); v <= 20; ++v) add(v);
  return out;
}

TEST_F(MigrationsTest, EveryVersionFrom7To20ReachesTheCurrentSchemaWithVerifiedBackups) {
  const fs::path fresh_path = dir_ / "fresh" / "tarn.sqlite";
  auto fresh = db::model::Database::open(fresh_path);
  ASSERT_TRUE(fresh) << fresh.error().message;
  const auto want = shape_of(fresh->conn);

  for (int v = 7; v <= 20; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    build_fixture(path_, v);
    seed(
        "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES ('/p', 'p', 1, 1);"
        "INSERT INTO sessions (id, title, project_id, mode, created_at, updated_at) "
        "VALUES ('s1', 'keep me', 1, 'agent', 1, 2);"
        "INSERT INTO turns (id, session_id, status, started_at, ended_at) "
        "VALUES ('t1', 's1', 'completed', 1, 2);");
    auto db = db::model::Database::open(path_);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(*db->conn.query_i64("PRAGMA user_version"), 21);
    EXPECT_EQ(*db->conn.query_i64("PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(shape_of(db->conn) == want);
    EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM sessions WHERE title = 'keep me' AND "
                                  "project_id = 1 AND todo_revision = 0"),
              1);
    EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM turns WHERE session_id = 's1'"), 1);
    // The rebuilt tables carry the current checks.
    EXPECT_FALSE(db->conn.execute_batch("UPDATE sessions SET thinking_level = 'huge'"));
    EXPECT_FALSE(db->conn.execute_batch(
        "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, "
        "plan_json, status, created_at, updated_at) VALUES ('r', 's1', 't1', 'c', 'other', '{}', "
        "'approved', 1, 1)"));
    // Deleting a session still cascades after the sessions table was rebuilt.
    ASSERT_TRUE(db->conn.execute_batch("DELETE FROM sessions WHERE id = 's1'"));
    EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM turns"), 0);
    EXPECT_EQ(backups(), expected_backups(v));
    expect_backups_verified();
  }
}

// Recovery migrates a file of its own and keeps the damaged original aside: the chain then makes
// no copy of the file at any step, however old it is.
TEST_F(MigrationsTest, WithoutBackupsEveryVersionReachesTheCurrentSchemaAndWritesNone) {
  for (int v = 7; v <= 20; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    build_fixture(path_, v);
    {
      auto conn = db::Connection::open(path_);
      ASSERT_TRUE(conn);
      auto s = db::migrations::run_chain(*conn, path_, v, db::migrations::Backups::kNone);
      ASSERT_TRUE(s) << s.error().message;
    }
    EXPECT_EQ(version_of(path_), 21);
    EXPECT_EQ(backups(), std::set<std::string>{});
  }
}

TEST_F(MigrationsTest, Version7RewritesChatModesAndSettings) {
  build_fixture(path_, 7);
  seed(R"SQL(
INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('a', 'chat', 1, 1), ('b', 'goal', 1, 1);
INSERT INTO kv VALUES ('app', 'app', '{"defaultMode":"chat","planApprovalPermissionMode":"auto","x":1.0}', 5);
INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at)
  VALUES ('t1', 't', 'p', '{"mode":"chat","model":"m"}', 1, 7), ('t2', 't', 'p', '{"mode":"agent"}', 1, 7);
)SQL");
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  auto mode = [&](const char* id) {
    auto st = db->conn.prepare("SELECT mode FROM sessions WHERE id = ?1");
    EXPECT_TRUE(st->bind(1, id));
    EXPECT_TRUE(*st->step());
    return std::string(st->column_text(0));
  };
  EXPECT_EQ(mode("a"), "plan");
  EXPECT_EQ(mode("b"), "goal");
  auto text = [&](std::string_view sql) {
    auto st = db->conn.prepare(sql);
    EXPECT_TRUE(*st->step());
    return std::string(st->column_text(0));
  };
  EXPECT_EQ(text("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'"),
            R"({"defaultMode":"plan","x":1.0})");
  EXPECT_GT(*db->conn.query_i64("SELECT updated_at FROM kv WHERE ns = 'app'"), 5);
  EXPECT_EQ(text("SELECT config_json FROM scheduled_tasks WHERE id = 't1'"),
            R"({"mode":"plan","model":"m"})");
  EXPECT_GT(*db->conn.query_i64("SELECT updated_at FROM scheduled_tasks WHERE id = 't1'"), 7);
  EXPECT_EQ(*db->conn.query_i64("SELECT updated_at FROM scheduled_tasks WHERE id = 't2'"), 7);
  EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'a2a_%'"), 0);
}

TEST_F(MigrationsTest, SettingsWithoutOldMembersAreNotRewritten) {
  build_fixture(path_, 9);
  seed(
      R"SQL(INSERT INTO kv VALUES ('app', 'app', '{"defaultCommandShell":"bash","defaultMode":"agent"}', 5);)SQL");
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->conn.query_i64("SELECT updated_at FROM kv WHERE ns = 'app'"), 5);
}

// A failing step leaves the file at the version before it, untouched, with its backup.
TEST_F(MigrationsTest, DataThatTheSchemaCannotHoldStopsTheMigration) {
  struct Case {
    const char* name;
    int version;
    std::string seed;
    std::string message;  // the outermost text
    std::string cause;    // the first cause, when the step wraps its failures
  } cases[] = {
      {"session mode", 7,
       "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s9', 'review', 1, 1);",
       "apply schema v7 to v8 migration; backup " + (dir_ / "tarn.sqlite.v7.bak").string() +
           " remains",
       "session 's9' has invalid mode 'review'; expected 'agent', 'plan' or 'goal'"},
      {"unavailable shell", 7,
       R"(INSERT INTO kv VALUES ('app', 'app', '{"defaultCommandShell":"cmd"}', 1);)",
       "apply schema v7 to v8 migration; backup " + (dir_ / "tarn.sqlite.v7.bak").string() +
           " remains",
       "app settings defaultCommandShell 'cmd' is unavailable on this platform"},
      {"unknown shell", 9,
       R"(INSERT INTO kv VALUES ('app', 'app', '{"defaultCommandShell":"zsh"}', 1);)",
       "app settings defaultCommandShell has unknown shell ID 'zsh'", ""},
      {"shell not a string", 9,
       R"(INSERT INTO kv VALUES ('app', 'app', '{"defaultCommandShell":1}', 1);)",
       "app settings defaultCommandShell must be a string", ""},
      {"settings mode", 9, R"(INSERT INTO kv VALUES ('app', 'app', '{"defaultMode":"ask"}', 1);)",
       "app settings.defaultMode has invalid mode 'ask'; expected 'agent', 'plan' or 'goal'", ""},
      {"settings not an object", 9, R"(INSERT INTO kv VALUES ('app', 'app', '[1]', 1);)",
       "app settings JSON must be an object during migration", ""},
      {"settings malformed", 9, R"(INSERT INTO kv VALUES ('app', 'app', '{', 1);)",
       "app settings JSON is malformed during migration", ""},
      {"task mode null", 9,
       R"(INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES ('k', 't', 'p', '{"mode":null}', 1, 1);)",
       "scheduled task 'k' config_json.mode must be the string 'agent', 'plan' or 'goal'", ""},
      {"task config malformed", 9,
       R"(INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES ('k', 't', 'p', 'nope', 1, 1);)",
       "scheduled task 'k' config_json is malformed", ""},
      {"task config not an object", 9,
       R"(INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES ('k', 't', 'p', '"x"', 1, 1);)",
       "scheduled task 'k' config_json must be an object", ""},
      {"session mode at 10", 10,
       "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s2', 'chat', 1, 1);",
       "session 's2' has invalid mode 'chat'; expected 'agent', 'plan' or 'goal'", ""},
      {"thinking level breaks the rebuilt table", 18,
       "INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('s', 'huge', 1, "
       "1);",
       "CHECK constraint failed: thinking_level IN ('off', 'minimal', 'low', 'medium', 'high', "
       "'xhigh', 'max', 'omit')",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    build_fixture(path_, c.version);
    seed(c.seed);
    auto count_rows = [&]() {
      auto conn = db::Connection::open(path_);
      return *conn->query_i64(
          "SELECT (SELECT COUNT(*) FROM sessions) * 1000 + (SELECT COUNT(*) FROM kv) * 100 + "
          "(SELECT COUNT(*) FROM scheduled_tasks) * 10 + (SELECT COUNT(*) FROM turns)");
    };
    const int64_t rows_before = count_rows();
    auto db = db::model::Database::open(path_);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message.rfind(c.message, 0), 0u) << db.error().message;
    if (!c.cause.empty()) {
      ASSERT_FALSE(db.error().causes.empty());
      EXPECT_EQ(db.error().causes[0], c.cause);
    }
    EXPECT_EQ(version_of(path_), c.version);
    const std::string backup = "tarn.sqlite.v" + std::to_string(c.version) + ".bak";
    EXPECT_TRUE(fs::exists(dir_ / backup));
    EXPECT_TRUE(db::migrations::verify_migration_backup(dir_ / backup, c.version));
    // The original still holds its rows, and no half-built table is left behind.
    EXPECT_EQ(count_rows(), rows_before);
    auto conn = db::Connection::open(path_);
    EXPECT_EQ(*conn->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions_v19' "
                               "OR name = 'plan_approvals_v8'"),
              0);
  }
}

// A rebuild may leave no reference dangling that it did not find dangling: the check after it
// fails on a new one. A reference that already dangled (a recovered database holds such rows
// until they are settled) is carried as it was.
TEST_F(MigrationsTest, RebuildsLeaveNoNewDanglingReference) {
  build_fixture(path_, 18);
  seed("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 1, 1);"
       "INSERT INTO turns (id, session_id, started_at) VALUES ('t', 'gone', 1);");
  {
    auto db = db::model::Database::open(path_);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM turns WHERE session_id = 'gone'"), 1);
  }
  auto opened = db::Connection::open(path_);
  ASSERT_TRUE(opened);
  db::Connection& conn = *opened;
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = OFF;"));
  auto before = db::migrations::foreign_key_violations(conn);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 1);
  EXPECT_TRUE(db::migrations::check_foreign_keys(conn, "sessions", *before));
  ASSERT_TRUE(conn.execute_batch("INSERT INTO turns (id, session_id, started_at) VALUES ('t2', 'lost', 1);"));
  auto checked = db::migrations::check_foreign_keys(conn, "sessions", *before);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "foreign key check failed after rebuilding sessions: 2 row(s) with a missing parent, "
            "first: turns row 1 references sessions");
}

TEST_F(MigrationsTest, Version8ApprovalsAreRebuilt) {
  build_fixture(path_, 8);
  seed(R"SQL(
INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1), ('s2', 1, 1), ('s3', 1, 1);
INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, expires_at, resolved_at, error_code)
VALUES ('pending', 's1', 't', 'c1', '{}', 'pending', 100, 999999999999999, NULL, NULL),
       ('approved', 's2', 't', 'c2', '{}', 'approved', 100, NULL, 200, NULL),
       ('rejected', 's3', 't', 'c3', '{}', 'rejected', 100, NULL, NULL, 'X');
)SQL");
  const int64_t before = db::now_ms();
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->conn.prepare(
      "SELECT request_id, status, error_code, version, resolved_at, updated_at, title, kind "
      "FROM plan_approvals ORDER BY request_id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());  // approved
  EXPECT_EQ(st->column_text(1), "approved");
  EXPECT_EQ(*st->get_i64(3), 1);
  EXPECT_EQ(*st->get_i64(5), 200);
  EXPECT_EQ(st->column_text(6), "");
  EXPECT_EQ(st->column_text(7), "plan");
  ASSERT_TRUE(*st->step());  // pending
  EXPECT_EQ(st->column_text(1), "interrupted");
  EXPECT_EQ(st->column_text(2), "PLAN_APPROVAL_INTERRUPTED");
  EXPECT_EQ(*st->get_i64(3), 2);
  EXPECT_GE(*st->get_i64(4), before);
  EXPECT_EQ(*st->get_i64(4), *st->get_i64(5));
  ASSERT_TRUE(*st->step());  // rejected
  EXPECT_EQ(st->column_text(2), "X");
  EXPECT_EQ(*st->get_i64(5), 100);
  EXPECT_TRUE(st->is_null(4));
}

TEST_F(MigrationsTest, Version9AbortsRunningTurnsAndBoundsPendingApprovals) {
  build_fixture(path_, 9);
  seed(R"SQL(
INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1), ('s2', 1, 1);
INSERT INTO turns (id, session_id, status, error_code, started_at, ended_at)
VALUES ('t1', 's1', 'running', NULL, 1, NULL), ('t2', 's2', 'running', 'OWN', 1, 50);
INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, updated_at)
VALUES ('r', 's1', 't1', 'c', '{}', 'pending', 1000, 1000);
)SQL");
  const int64_t before = db::now_ms();
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->conn.prepare("SELECT status, error_code, ended_at FROM turns ORDER BY id");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "aborted");
  EXPECT_EQ(st->column_text(1), "TURN_ABORTED");
  EXPECT_GE(*st->get_i64(2), before);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "aborted");
  EXPECT_EQ(st->column_text(1), "OWN");
  EXPECT_EQ(*st->get_i64(2), 50);
  EXPECT_EQ(*db->conn.query_i64("SELECT expires_at FROM plan_approvals WHERE request_id = 'r'"),
            1000 + 1'800'000);
}

TEST_F(MigrationsTest, Version16WithOwnerColumnStillGetsItsIndex) {
  build_fixture(path_, 16);
  seed(
      "ALTER TABLE providers ADD COLUMN owner_plugin_id TEXT;"
      "INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) "
      "VALUES ('p', 'P', 1, 1, 'plug');");
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(
      *db->conn.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_providers_owner'"),
      1);
  EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM providers WHERE owner_plugin_id = 'plug'"),
            1);
}

TEST_F(MigrationsTest, StaleTemporaryAndOlderBackupAreReplaced) {
  build_fixture(path_, 17);
  const fs::path tmp = dir_ / "tarn.sqlite.v17.bak.tmp";
  const fs::path bak = dir_ / "tarn.sqlite.v17.bak";
  std::ofstream(tmp) << "left by a crash";
  std::ofstream(bak) << "an older backup";
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(db::migrations::verify_migration_backup(bak, 17));
}

TEST_F(MigrationsTest, BackupThatFailsItsIntegrityCheckStopsTheStep) {
  build_fixture(path_, 17);
  // An index that no longer matches its table: the file opens, but the check reports it.
  seed(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES ('/a', 'a', 1, 1);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET sql = 'CREATE INDEX idx_sessions_updated ON sessions(title)' "
      "WHERE name = 'idx_sessions_updated';");
  seed(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 'x', 1, 1);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET sql = 'CREATE INDEX idx_sessions_updated ON sessions(updated_at "
      "DESC)' "
      "WHERE name = 'idx_sessions_updated';");
  auto db = db::model::Database::open(path_);
  ASSERT_FALSE(db);
  const std::string prefix = "migration backup " + (dir_ / "tarn.sqlite.v17.bak.tmp").string() +
                             " failed integrity check: ";
  EXPECT_EQ(db.error().message.rfind(prefix, 0), 0u) << db.error().message;
  EXPECT_GT(db.error().message.size(), prefix.size());
  for (auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
  }
  EXPECT_EQ(version_of(path_), 17);
}

// A backup that cannot be forced to the device, or put in place, stops the step before it
// changes anything, and leaves no temporary copy behind.
TEST_F(MigrationsTest, BackupThatCannotBeWrittenStopsTheStep) {
  const fs::path tmp = dir_ / "tarn.sqlite.v19.bak.tmp";
  const fs::path bak = dir_ / "tarn.sqlite.v19.bak";
  struct Case {
    platform::FileOp op;
    std::string context;
  } cases[] = {
      {platform::FileOp::kSync,
       "copy schema v19 database " + path_.string() + " to temporary backup " + tmp.string()},
      {platform::FileOp::kRename,
       "install migration backup " + bak.string() + " from " + tmp.string()},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    build_fixture(path_, 19);
    test_files::FileFaults faults;
    faults.fail(c.op, EIO);
    auto db = db::model::Database::open(path_);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.context);
    EXPECT_EQ(db.error().causes, std::vector<std::string>{"Input/output error (os error 5)"});
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(version_of(path_), 19);
  }
}

TEST_F(MigrationsTest, BackupVersionMismatchIsRefused) {
  build_fixture(path_, 12);
  auto s = db::migrations::verify_migration_backup(path_, 13);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "migration backup " + path_.string() + " has schema version 12, expected 13");
}

TEST_F(MigrationsTest, PreVersion7DatabaseIsArchived) {
  build_fixture(path_, 7);
  seed(
      "PRAGMA user_version = 4; INSERT INTO sessions (id, created_at, updated_at) VALUES ('old', "
      "1, 1);");
  std::ofstream(dir_ / "tarn.sqlite.v6.bak") << "an older archive";
  std::ofstream(dir_ / "tarn.sqlite-shm") << "stale";
  auto db = db::model::Database::open(path_);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->conn.query_i64("PRAGMA user_version"), 21);
  EXPECT_EQ(*db->conn.query_i64("SELECT COUNT(*) FROM sessions"), 0);
  db->conn.close();
  EXPECT_EQ(version_of(dir_ / "tarn.sqlite.v6.bak"), 4);
  auto archived = db::Connection::open(dir_ / "tarn.sqlite.v6.bak");
  EXPECT_EQ(*archived->query_i64("SELECT COUNT(*) FROM sessions WHERE id = 'old'"), 1);
}

TEST(MigrationsModes, TopLevelModeTable) {
  using nlohmann::json;
  struct Case {
    json in;
    json out;  // null when the call fails
    std::string message;
  } cases[] = {
      {json{{"mode", "chat"}}, json{{"mode", "plan"}}, ""},
      {json{{"mode", "goal"}}, json{{"mode", "goal"}}, ""},
      {json{{"other", 1}}, json{{"other", 1}}, ""},
      {json{{"mode", "x"}}, nullptr,
       "L.mode has invalid mode 'x'; expected 'agent', 'plan' or 'goal'"},
      {json{{"mode", nullptr}}, nullptr, "L.mode must be the string 'agent', 'plan' or 'goal'"},
      {json{{"mode", 3}}, nullptr, "L.mode must be the string 'agent', 'plan' or 'goal'"},
      {json::array(), nullptr, "L must be an object"},
  };
  for (auto& c : cases) {
    json v = c.in;
    auto s = db::migrations::migrate_and_validate_top_level_mode(v, "mode", "L");
    if (c.out.is_null()) {
      ASSERT_FALSE(s) << c.in;
      EXPECT_EQ(s.error().message, c.message);
    } else {
      ASSERT_TRUE(s) << c.in;
      EXPECT_EQ(v, c.out);
    }
  }
}

}  // namespace
