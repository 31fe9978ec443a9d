// Builds database files at old schema versions for the migration tests.
//
// A fixture starts from the current schema and undoes, newest first, what each migration step
// adds, so the files match what earlier releases left on disk as far as the steps can tell.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/model.h"

namespace migrations_test {

inline void exec(db::Connection& c, std::string_view sql) {
  auto s = c.execute_batch(sql);
  ASSERT_TRUE(s) << s.error().message << "\n" << sql;
}

inline void build_fixture(const std::filesystem::path& path, int version) {
  auto opened = db::Connection::open(path);
  ASSERT_TRUE(opened) << opened.error().message;
  db::Connection c = std::move(*opened);
  exec(c, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF;");
  auto created = db::model::Database::create_schema(c);
  ASSERT_TRUE(created) << created.error().message;
  if (version < 21) {
    exec(c,
         "DROP TABLE session_todo; ALTER TABLE sessions DROP COLUMN todo_revision; "
         "ALTER TABLE sessions DROP COLUMN todo_updated_at;");
  }
  if (version < 20) {
    exec(c,
         "ALTER TABLE turn_queue DROP COLUMN user_message_id; "
         "ALTER TABLE turn_queue DROP COLUMN voice_origin_json;");
  }
  if (version < 19) {
    // Before 19 the sessions table had no checks on its enumerations.
    exec(c, R"SQL(
CREATE TABLE sessions_old (
  id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT, model_id TEXT, mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off', permission_mode TEXT NOT NULL DEFAULT 'inherit',
  source TEXT, deleted_at INTEGER, pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
DROP TABLE sessions;
ALTER TABLE sessions_old RENAME TO sessions;
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
)SQL");
  }
  if (version < 18) exec(c, "ALTER TABLE turn_queue DROP COLUMN priority;");
  if (version < 17) {
    exec(c, "DROP INDEX idx_providers_owner; ALTER TABLE providers DROP COLUMN owner_plugin_id;");
  }
  if (version < 16) {
    exec(c,
         "DROP TABLE session_collaboration_messages; DROP TABLE session_collaboration_links; "
         "ALTER TABLE turn_queue DROP COLUMN session_message_id;");
  }
  if (version < 15) exec(c, "DROP TABLE turn_queue;");
  if (version < 14) {
    exec(c,
         "DROP TABLE session_import_origins; DROP INDEX idx_sessions_deleted; "
         "ALTER TABLE sessions DROP COLUMN deleted_at;");
  }
  if (version < 13) {
    exec(c, R"SQL(
CREATE TABLE a2a_tasks (id TEXT PRIMARY KEY, session_id TEXT);
CREATE TABLE a2a_messages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES a2a_tasks(id) ON DELETE CASCADE);
CREATE TABLE a2a_artifacts (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES a2a_tasks(id) ON DELETE CASCADE);
CREATE TABLE a2a_push_configs (task_id TEXT PRIMARY KEY REFERENCES a2a_tasks(id) ON DELETE CASCADE);
INSERT INTO a2a_tasks VALUES ('t', NULL);
INSERT INTO a2a_messages VALUES ('m', 't');
)SQL");
  }
  if (version < 11) exec(c, "ALTER TABLE plan_approvals DROP COLUMN kind;");
  if (version < 10) exec(c, "DROP INDEX idx_turns_one_running_session;");
  if (version < 9) {
    // The approvals table of version 8.
    exec(c, R"SQL(
DROP TABLE plan_approvals;
CREATE TABLE plan_approvals (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL, tool_call_id TEXT NOT NULL UNIQUE, plan_json TEXT NOT NULL,
  status TEXT NOT NULL, action TEXT, target_permission_mode TEXT, feedback TEXT,
  created_at INTEGER NOT NULL, expires_at INTEGER, resolved_at INTEGER, error_code TEXT);
CREATE INDEX idx_plan_approvals_session ON plan_approvals(session_id, created_at DESC);
CREATE INDEX idx_plan_approvals_pending ON plan_approvals(status, created_at DESC);
)SQL");
  }
  if (version < 8) exec(c, "DROP TABLE plan_approvals;");
  exec(c, "PRAGMA user_version = " + std::to_string(version) + ";");
}

// Tables, their columns (sorted: steps append columns at the end), indexes and triggers.
struct SchemaShape {
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> indexes;
  std::set<std::string> triggers;
  bool operator==(const SchemaShape&) const = default;
};

inline SchemaShape shape_of(db::Connection& c) {
  SchemaShape s;
  auto st = c.prepare("SELECT type, name, tbl_name FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(st);
  std::vector<std::string> tables;
  while (*st->step()) {
    const std::string type(st->column_text(0)), name(st->column_text(1));
    if (type == "table") tables.push_back(name);
    if (type == "index") s.indexes.insert(name);
    if (type == "trigger") s.triggers.insert(name);
  }
  for (const auto& t : tables) {
    auto cols = c.prepare(
        "SELECT name, type, \"notnull\", COALESCE(dflt_value, ''), pk FROM "
        "pragma_table_info(?1)");
    EXPECT_TRUE(cols->bind(1, t));
    std::vector<std::string> out;
    while (*cols->step()) {
      out.push_back(std::string(cols->column_text(0)) + " " + std::string(cols->column_text(1)) +
                    " nn=" + std::string(cols->column_text(2)) + " d=" +
                    std::string(cols->column_text(3)) + " pk=" + std::string(cols->column_text(4)));
    }
    std::sort(out.begin(), out.end());
    s.tables[t] = out;
  }
  return s;
}

}  // namespace migrations_test
