// The version-21 schema of a fresh database, checked against sqlite_master and the pragmas
// table by table, and the open-time version dispatch.
#include "db/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "db/model.h"
#include "db_test_util.h"

using db_test::exec;
using db_test::query_int;
using db_test::query_text;
using test_files::TempDir;

namespace {

// "name TYPE notnull default pk" per column, in column order ("-" for no default).
std::string describe_columns(db::Connection& conn, const std::string& table) {
  auto st = conn.prepare(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_all(table));
  std::string out;
  while (*st->step()) {
    if (!out.empty()) out += " | ";
    out += std::string(st->column_text(0)) + " " + std::string(st->column_text(1)) + " " +
           std::to_string(st->column_int64(2)) + " " +
           (st->is_null(3) ? std::string("-") : std::string(st->column_text(3))) + " " +
           std::to_string(st->column_int64(4));
  }
  return out;
}

// SQLite keeps the statement text without "IF NOT EXISTS"; compare without it.
std::string normalise_sql(std::string s) {
  s = std::regex_replace(s, std::regex("IF NOT EXISTS "), "");
  s = std::regex_replace(s, std::regex("\\s+"), " ");
  s = std::regex_replace(s, std::regex("\\( "), "(");
  s = std::regex_replace(s, std::regex(" \\)"), ")");
  if (!s.empty() && s.back() == ';') s.pop_back();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

const std::map<std::string, std::string> kColumns = {
    {"kv", "ns TEXT 1 - 1 | key TEXT 1 - 2 | value_json TEXT 1 - 0 | updated_at INTEGER 1 - 0"},
    {"projects",
     "id INTEGER 0 - 1 | path TEXT 1 - 0 | name TEXT 1 - 0 | pinned INTEGER 1 0 0 | created_at "
     "INTEGER 1 - 0 | last_opened_at INTEGER 1 - 0"},
    {"providers",
     "id TEXT 0 - 1 | name TEXT 1 - 0 | vendor_key TEXT 1 'custom' 0 | type TEXT 1 "
     "'openai_compatible' 0 | protocol TEXT 1 'openai_compatible' 0 | api_style TEXT 0 - 0 | "
     "auth_kind TEXT 1 'api_key_and_base_url' 0 | base_url TEXT 0 - 0 | enabled INTEGER 1 1 0 | "
     "secret_ref TEXT 0 - 0 | default_model_id TEXT 0 - 0 | config_json TEXT 1 '{}' 0 | "
     "created_at INTEGER 1 - 0 | updated_at INTEGER 1 - 0 | owner_plugin_id TEXT 0 - 0"},
    {"models",
     "provider_id TEXT 1 - 1 | model_id TEXT 1 - 2 | display_name TEXT 1 - 0 | source TEXT 1 "
     "'user' 0 | capabilities_json TEXT 1 '[]' 0 | context_window INTEGER 0 - 0 | "
     "max_output_tokens INTEGER 0 - 0 | deprecated INTEGER 1 0 0 | updated_at INTEGER 1 - 0"},
    {"sessions",
     "id TEXT 0 - 1 | title TEXT 1 '' 0 | project_id INTEGER 0 - 0 | provider_id TEXT 0 - 0 | "
     "model_id TEXT 0 - 0 | mode TEXT 1 'agent' 0 | thinking_level TEXT 1 'off' 0 | "
     "permission_mode TEXT 1 'inherit' 0 | source TEXT 0 - 0 | deleted_at INTEGER 0 - 0 | pinned "
     "INTEGER 1 0 0 | last_seq INTEGER 1 0 0 | todo_revision INTEGER 1 0 0 | todo_updated_at "
     "INTEGER 0 - 0 | created_at INTEGER 1 - 0 | updated_at INTEGER 1 - 0"},
    {"session_todo",
     "session_id TEXT 1 - 1 | position INTEGER 1 - 2 | content TEXT 1 - 0 | status TEXT 1 - 0 | "
     "priority TEXT 1 'medium' 0 | updated_at INTEGER 1 - 0"},
    {"session_import_origins",
     "plugin_id TEXT 1 - 0 | source_id TEXT 1 - 0 | external_id TEXT 1 - 0 | session_id TEXT 1 - "
     "0 | source_label TEXT 0 - 0 | origin_json TEXT 0 - 0 | created_at INTEGER 1 - 0"},
    {"turns",
     "id TEXT 0 - 1 | session_id TEXT 1 - 0 | status TEXT 1 'running' 0 | provider_id TEXT 0 - 0 "
     "| model_id TEXT 0 - 0 | error_code TEXT 0 - 0 | input_tokens INTEGER 1 0 0 | output_tokens "
     "INTEGER 1 0 0 | usage_json TEXT 0 - 0 | started_at INTEGER 1 - 0 | ended_at INTEGER 0 - 0"},
    {"turn_queue",
     "id TEXT 0 - 1 | session_id TEXT 1 - 0 | principal TEXT 1 - 0 | idempotency_key TEXT 0 - 0 | "
     "input_hash TEXT 1 - 0 | content TEXT 1 - 0 | attachments_json TEXT 0 - 0 | "
     "session_message_id TEXT 0 - 0 | user_message_id TEXT 0 - 0 | permission_mode TEXT 1 - 0 | "
     "position INTEGER 1 - 0 | priority INTEGER 0 - 0 | voice_origin_json TEXT 0 - 0 | "
     "created_at INTEGER 1 - 0"},
    {"notifications",
     "id TEXT 0 - 1 | kind TEXT 1 - 0 | session_id TEXT 1 - 0 | session_title TEXT 1 - 0 | "
     "turn_id TEXT 1 - 0 | error_code TEXT 0 - 0 | created_at INTEGER 1 - 0 | read_at INTEGER 0 - "
     "0"},
    {"messages",
     "mid INTEGER 0 - 1 | id TEXT 1 - 0 | session_id TEXT 1 - 0 | turn_id TEXT 0 - 0 | seq "
     "INTEGER 1 - 0 | role TEXT 1 - 0 | tool_name TEXT 0 - 0 | is_error INTEGER 1 0 0 | text TEXT "
     "0 - 0 | created_at INTEGER 1 - 0 | streaming INTEGER 0 - 0"},
    {"artifacts",
     "session_id TEXT 1 - 1 | path TEXT 1 - 2 | op TEXT 1 - 0 | turn_id TEXT 0 - 0 | updated_at "
     "INTEGER 1 - 0"},
    {"message_revisions",
     "id TEXT 0 - 1 | session_id TEXT 1 - 0 | root_user_id TEXT 1 - 0 | revision_index INTEGER 1 "
     "- 0 | is_active INTEGER 1 0 0 | message_count INTEGER 1 0 0 | created_at INTEGER 1 - 0"},
    {"scheduled_tasks",
     "id TEXT 0 - 1 | title TEXT 1 - 0 | prompt TEXT 1 - 0 | cadence TEXT 1 'manual' 0 | enabled "
     "INTEGER 1 1 0 | project_id INTEGER 0 - 0 | config_json TEXT 1 '{}' 0 | last_run_at INTEGER "
     "0 - 0 | created_at INTEGER 1 - 0 | updated_at INTEGER 1 - 0"},
    {"task_runs",
     "id TEXT 0 - 1 | task_id TEXT 1 - 0 | session_id TEXT 0 - 0 | status TEXT 1 'running' 0 | "
     "error_code TEXT 0 - 0 | started_at INTEGER 1 - 0 | ended_at INTEGER 0 - 0"},
    {"secrets_meta",
     "secret_ref TEXT 1 - 1 | owner_kind TEXT 1 'provider' 0 | owner_id TEXT 0 - 0 | kind TEXT 1 "
     "'api_key' 0 | backend TEXT 1 - 0 | updated_at INTEGER 1 - 0"},
    {"audit_log",
     "id INTEGER 0 - 1 | ts INTEGER 1 - 0 | kind TEXT 1 - 0 | session_id TEXT 0 - 0 | "
     "payload_json TEXT 1 '{}' 0"},
    {"plan_approvals",
     "request_id TEXT 0 - 1 | session_id TEXT 1 - 0 | turn_id TEXT 1 - 0 | tool_call_id TEXT 1 - "
     "0 | kind TEXT 1 'plan' 0 | plan_json TEXT 1 - 0 | title TEXT 1 '' 0 | question TEXT 1 '' 0 "
     "| status TEXT 1 - 0 | action TEXT 0 - 0 | target_permission_mode TEXT 0 - 0 | feedback TEXT "
     "0 - 0 | created_at INTEGER 1 - 0 | updated_at INTEGER 1 - 0 | expires_at INTEGER 0 - 0 | "
     "resolved_at INTEGER 0 - 0 | error_code TEXT 0 - 0 | artifact_relative_path TEXT 0 - 0 | "
     "artifact_sha256 TEXT 0 - 0 | artifact_size_bytes INTEGER 0 - 0 | version INTEGER 1 1 0 | "
     "execution_id TEXT 0 - 0 | execution_state TEXT 0 - 0"},
    {"session_collaboration_links",
     "session_id TEXT 0 - 1 | created_by_session_id TEXT 1 - 0 | plugin_id TEXT 1 - 0 | "
     "created_at INTEGER 1 - 0"},
    {"session_collaboration_messages",
     "id TEXT 0 - 1 | plugin_id TEXT 1 - 0 | source_session_id TEXT 1 - 0 | source_title TEXT 1 "
     "- 0 | target_session_id TEXT 1 - 0 | target_title TEXT 1 - 0 | kind TEXT 1 - 0 | content "
     "TEXT 1 - 0 | status TEXT 1 - 0 | notify_on_completion INTEGER 1 0 0 | turn_id TEXT 0 - 0 | "
     "reply_to_message_id TEXT 0 - 0 | idempotency_key TEXT 1 - 0 | remaining_hops INTEGER 1 - 0 "
     "| permission_ceiling TEXT 1 - 0 | result TEXT 0 - 0 | error TEXT 0 - 0 | created_at INTEGER "
     "1 - 0 | updated_at INTEGER 1 - 0"},
};

// Explicit indexes, as their CREATE statements.
const std::set<std::string> kIndexes = {
    "CREATE INDEX idx_providers_owner ON providers(owner_plugin_id) WHERE owner_plugin_id IS NOT "
    "NULL",
    "CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC)",
    "CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL",
    "CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_todo_active ON session_todo(session_id) WHERE "
    "status = 'in_progress'",
    "CREATE INDEX idx_session_import_origins_plugin ON session_import_origins(plugin_id, "
    "source_id, created_at DESC)",
    "CREATE INDEX idx_turns_session ON turns(session_id, started_at DESC)",
    "CREATE INDEX idx_turns_ended_at ON turns(ended_at DESC)",
    "CREATE UNIQUE INDEX idx_turns_one_running_session ON turns(session_id) WHERE status = "
    "'running'",
    "CREATE INDEX idx_turn_queue_session ON turn_queue(session_id, position)",
    "CREATE UNIQUE INDEX idx_turn_queue_idempotency ON turn_queue(session_id, principal, "
    "idempotency_key) WHERE idempotency_key IS NOT NULL",
    "CREATE INDEX idx_notifications_created ON notifications(created_at DESC)",
    "CREATE INDEX idx_notifications_unread ON notifications(created_at DESC) WHERE read_at IS NULL",
    "CREATE INDEX idx_messages_created ON messages(created_at DESC)",
    "CREATE INDEX idx_messages_session_created ON messages(session_id, created_at DESC, seq DESC, "
    "id ASC)",
    "CREATE INDEX idx_artifacts_time ON artifacts(updated_at DESC)",
    "CREATE INDEX idx_message_revisions_root ON message_revisions(session_id, root_user_id, "
    "revision_index)",
    "CREATE INDEX idx_task_runs ON task_runs(task_id, started_at DESC)",
    // Created by boot maintenance, not by the creation batches.
    "CREATE INDEX idx_task_runs_session ON task_runs(session_id) WHERE session_id IS NOT NULL",
    "CREATE INDEX idx_audit_ts ON audit_log(ts)",
    "CREATE INDEX idx_audit_session ON audit_log(session_id, ts) WHERE session_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_plan_approvals_session ON plan_approvals(session_id, "
    "created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_plan_approvals_pending ON plan_approvals(status, created_at "
    "DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_plan_approvals_one_pending_session ON "
    "plan_approvals(session_id) WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_queue ON "
    "plan_approvals(execution_state, created_at DESC) WHERE execution_state IN ('queued', "
    "'running')",
    "CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_id ON plan_approvals(execution_id) "
    "WHERE execution_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_session_collaboration_creator ON "
    "session_collaboration_links(created_by_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_session_collaboration_target ON "
    "session_collaboration_messages(target_session_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_session_collaboration_source ON "
    "session_collaboration_messages(source_session_id, created_at DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_turn ON "
    "session_collaboration_messages(turn_id) WHERE turn_id IS NOT NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_receipt ON "
    "session_collaboration_messages(reply_to_message_id) WHERE kind = 'completion'",
};

// UNIQUE and PRIMARY KEY constraints that make automatic indexes: table -> column lists.
// (The WITHOUT ROWID tables kv, models, artifacts and secrets_meta are their own primary key
// index and have none.)
const std::set<std::string> kAutoIndexes = {
    "projects(path)",
    "providers(id)",
    "sessions(id)",
    "session_todo(session_id,position)",
    "session_import_origins(session_id)",
    "session_import_origins(plugin_id,source_id,external_id)",
    "turns(id)",
    "turn_queue(id)",
    "notifications(id)",
    "notifications(turn_id)",
    "messages(id)",
    "messages(session_id,seq)",
    "message_revisions(id)",
    "message_revisions(session_id,root_user_id,revision_index)",
    "scheduled_tasks(id)",
    "task_runs(id)",
    "plan_approvals(request_id)",
    "plan_approvals(tool_call_id)",
    "plan_approvals(execution_id)",
    "session_collaboration_links(session_id)",
    "session_collaboration_messages(id)",
    "session_collaboration_messages(plugin_id,source_session_id,idempotency_key)",
};

// Foreign keys: "table.from -> parent(to) ON DELETE action".
const std::set<std::string> kForeignKeys = {
    "models.provider_id -> providers(id) CASCADE",
    "sessions.project_id -> projects(id) SET NULL",
    "session_todo.session_id -> sessions(id) CASCADE",
    "session_import_origins.session_id -> sessions(id) CASCADE",
    "turns.session_id -> sessions(id) CASCADE",
    "turn_queue.session_id -> sessions(id) CASCADE",
    "notifications.session_id -> sessions(id) CASCADE",
    "messages.session_id -> sessions(id) CASCADE",
    "messages.turn_id -> turns(id) SET NULL",
    "artifacts.session_id -> sessions(id) CASCADE",
    "message_revisions.session_id -> sessions(id) CASCADE",
    "scheduled_tasks.project_id -> projects(id) SET NULL",
    "task_runs.task_id -> scheduled_tasks(id) CASCADE",
    "task_runs.session_id -> sessions(id) SET NULL",
    "plan_approvals.session_id -> sessions(id) CASCADE",
    "session_collaboration_links.session_id -> sessions(id) CASCADE",
    "session_collaboration_messages.target_session_id -> sessions(id) CASCADE",
    "session_collaboration_messages.turn_id -> turns(id) SET NULL",
};

class FreshSchema : public ::testing::Test {
 protected:
  void SetUp() override { db = db_test::open_db(dir / "tarn.sqlite"); }
  TempDir dir;
  db::model::Database db;
};

TEST_F(FreshSchema, TablesAndColumnsMatch) {
  EXPECT_EQ(query_int(db.conn, "PRAGMA user_version"), 21);
  std::set<std::string> tables;
  auto st = db.conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name "
      "NOT LIKE 'messages_fts%'");
  while (*st->step()) tables.insert(std::string(st->column_text(0)));
  std::set<std::string> expected;
  for (const auto& [name, cols] : kColumns) expected.insert(name);
  EXPECT_EQ(tables, expected);
  for (const auto& [name, cols] : kColumns) {
    EXPECT_EQ(db_test::query_text(db.conn, "SELECT '" + name + "'"), name);
    EXPECT_EQ(describe_columns(db.conn, name), cols) << "table " << name;
  }
  // WITHOUT ROWID tables.
  for (const char* t : {"kv", "models", "artifacts", "secrets_meta"}) {
    EXPECT_NE(
        query_text(db.conn, std::string("SELECT sql FROM sqlite_master WHERE name = '") + t + "'")
            .find("WITHOUT ROWID"),
        std::string::npos)
        << t;
  }
}

TEST_F(FreshSchema, IndexesMatch) {
  std::set<std::string> explicit_indexes;
  std::set<std::string> auto_indexes;
  auto st = db.conn.prepare(
      "SELECT m.tbl_name, m.name, m.sql FROM sqlite_master m WHERE m.type = 'index'");
  while (*st->step()) {
    std::string table(st->column_text(0));
    std::string name(st->column_text(1));
    if (!st->is_null(2)) {
      explicit_indexes.insert(normalise_sql(std::string(st->column_text(2))));
      continue;
    }
    auto cols = db.conn.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    ASSERT_TRUE(cols->bind_all(name));
    std::string list;
    while (*cols->step()) list += (list.empty() ? "" : ",") + std::string(cols->column_text(0));
    auto_indexes.insert(table + "(" + list + ")");
  }
  // Integer primary keys are the row id and have no index of their own.
  for (const char* t : {"projects", "messages", "audit_log"})
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM pragma_index_list('") + t +
                                     "') WHERE origin = 'pk'"),
              0);
  auto diff = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const auto& x : a)
      if (!b.contains(x)) out += "\n  " + x;
    return out;
  };
  std::set<std::string> expected;
  for (const auto& x : kIndexes) expected.insert(normalise_sql(x));
  EXPECT_EQ(diff(explicit_indexes, expected), "") << "unexpected indexes";
  EXPECT_EQ(diff(expected, explicit_indexes), "") << "missing indexes";
  EXPECT_EQ(diff(auto_indexes, kAutoIndexes), "") << "unexpected constraint indexes";
  EXPECT_EQ(diff(kAutoIndexes, auto_indexes), "") << "missing constraint indexes";
}

TEST_F(FreshSchema, ForeignKeysMatch) {
  std::set<std::string> fks;
  for (const auto& [table, cols] : kColumns) {
    auto st = db.conn.prepare(
        "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
    ASSERT_TRUE(st->bind_all(table));
    while (*st->step()) {
      fks.insert(table + "." + std::string(st->column_text(0)) + " -> " +
                 std::string(st->column_text(1)) + "(" + std::string(st->column_text(2)) + ") " +
                 std::string(st->column_text(3)));
    }
  }
  EXPECT_EQ(fks, kForeignKeys);
}

TEST_F(FreshSchema, FullTextTableAndTriggers) {
  EXPECT_EQ(normalise_sql(
                query_text(db.conn, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'")),
            "CREATE VIRTUAL TABLE messages_fts USING fts5(text, content='messages', "
            "content_rowid='mid', tokenize='trigram')");
  std::map<std::string, std::string> triggers;
  auto st = db.conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
  while (*st->step())
    triggers[std::string(st->column_text(0))] = normalise_sql(std::string(st->column_text(1)));
  std::map<std::string, std::string> expected = {
      {"messages_ai",
       "CREATE TRIGGER messages_ai AFTER INSERT ON messages WHEN new.text IS NOT NULL BEGIN "
       "INSERT INTO messages_fts(rowid, text) VALUES (new.mid, new.text); END"},
      {"messages_ad",
       "CREATE TRIGGER messages_ad AFTER DELETE ON messages WHEN old.text IS NOT NULL BEGIN "
       "INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.mid, "
       "old.text); END"},
      {"messages_au",
       "CREATE TRIGGER messages_au AFTER UPDATE OF text ON messages BEGIN INSERT INTO "
       "messages_fts(messages_fts, rowid, text) SELECT 'delete', old.mid, old.text WHERE "
       "old.text IS NOT NULL; INSERT INTO messages_fts(rowid, text) SELECT new.mid, new.text "
       "WHERE new.text IS NOT NULL; END"},
  };
  EXPECT_EQ(triggers, expected);

  // The trigram tokenizer matches inside words, which unicode61 would not.
  db_test::add_session(db.conn, "s1");
  exec(db.conn,
       "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES "
       "('m1', 's1', 1, 'user', NULL, 1), ('m2', 's1', 2, 'user', 'refactoring things', 2)");
  auto count = [&](const std::string& q) {
    return query_int(db.conn,
                     "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + q + "'");
  };
  EXPECT_EQ(count("factor"), 1);
  // One indexed document: the row with NULL text was not indexed.
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM messages_fts_docsize"), 1);
  exec(db.conn, "UPDATE messages SET text = 'hello world' WHERE id = 'm1'");
  EXPECT_EQ(count("llo wor"), 1);
  exec(db.conn, "UPDATE messages SET text = 'goodbye' WHERE id = 'm1'");
  EXPECT_EQ(count("llo wor"), 0);
  EXPECT_EQ(count("odbye"), 1);
  exec(db.conn, "DELETE FROM messages WHERE id = 'm2'");
  EXPECT_EQ(count("factor"), 0);
  exec(db.conn, "INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
}

TEST_F(FreshSchema, PragmasAndVacuumMode) {
  EXPECT_EQ(query_text(db.conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(db.conn, "PRAGMA synchronous"), 1);
  EXPECT_EQ(query_int(db.conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(db.conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(db.conn, "PRAGMA temp_store"), 2);
  EXPECT_EQ(query_int(db.conn, "PRAGMA cache_size"), -16000);
  EXPECT_EQ(query_int(db.conn, "PRAGMA auto_vacuum"), 2);  // incremental
  EXPECT_EQ(db.conn.cache_capacity(), 128u);
  EXPECT_EQ(db.root, dir.path());
}

TEST_F(FreshSchema, UniquePartialIndexesRejectSecondRows) {
  db_test::add_session(db.conn, "s1");
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {
      {"INSERT INTO turns (id, session_id, started_at) VALUES ('t1', 's1', 1)",
       "INSERT INTO turns (id, session_id, started_at) VALUES ('t2', 's1', 2)"},
      {"INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
       "status, created_at, updated_at) VALUES ('r1', 's1', 't1', 'c1', '{}', 'pending', 1, 1)",
       "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
       "status, created_at, updated_at) VALUES ('r2', 's1', 't1', 'c2', '{}', 'pending', 1, 1)"},
      {"INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES "
       "('s1', 0, 'a', 'in_progress', 1)",
       "INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES "
       "('s1', 1, 'b', 'in_progress', 1)"},
      {"INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, "
       "source_title, target_session_id, target_title, kind, content, status, idempotency_key, "
       "remaining_hops, permission_ceiling, reply_to_message_id, created_at, updated_at) VALUES "
       "('c1', 'p', 's1', 'a', 's1', 'b', 'completion', 'x', 'completed', 'k1', 1, 'ask', 'm', 1, "
       "1)",
       "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, "
       "source_title, target_session_id, target_title, kind, content, status, idempotency_key, "
       "remaining_hops, permission_ceiling, reply_to_message_id, created_at, updated_at) VALUES "
       "('c2', 'p', 's1', 'a', 's1', 'b', 'completion', 'x', 'completed', 'k2', 1, 'ask', 'm', 1, "
       "1)"},
  };
  for (const Case& c : cases) {
    exec(db.conn, c.first);
    auto s = db.conn.execute_batch(c.second);
    ASSERT_FALSE(s) << c.second;
    EXPECT_TRUE(db::is_unique_violation(s.error())) << s.error().message;
  }
  // CHECK constraints hold too.
  EXPECT_FALSE(db.conn.execute_batch(
      "INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('x', 'huge', 1, "
      "1)"));
  EXPECT_FALSE(db.conn.execute_batch(
      "INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES ('s1', "
      "50, 'a', 'pending', 1)"));
}

TEST_F(FreshSchema, DeletingASessionCascades) {
  db_test::add_session(db.conn, "s1");
  db_test::add_session(db.conn, "s2");
  exec(db.conn, R"SQL(
    INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'completed', 1);
    INSERT INTO messages (id, session_id, turn_id, seq, role, text, created_at) VALUES ('m1', 's1', 't1', 1, 'user', 'x', 1);
    INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, created_at) VALUES ('r1', 's1', 'm1', 0, 1);
    INSERT INTO turn_queue (id, session_id, principal, input_hash, content, permission_mode, position, created_at) VALUES ('q1', 's1', 'p', 'h', 'c', 'ask', 0, 1);
    INSERT INTO session_todo (session_id, position, content, status, updated_at) VALUES ('s1', 0, 'a', 'pending', 1);
    INSERT INTO artifacts (session_id, path, op, updated_at) VALUES ('s1', '/a', 'write', 1);
    INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, updated_at) VALUES ('p1', 's1', 't1', 'c1', '{}', 'approved', 1, 1);
    INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) VALUES ('n1', 'task.completed', 's1', 't', 't1', 1);
    INSERT INTO session_import_origins (plugin_id, source_id, external_id, session_id, created_at) VALUES ('p', 's', 'e', 's1', 1);
    INSERT INTO session_collaboration_links (session_id, created_by_session_id, plugin_id, created_at) VALUES ('s1', 's2', 'p', 1);
    INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, permission_ceiling, created_at, updated_at) VALUES ('cm1', 'p', 's2', 'a', 's1', 'b', 'task', 'x', 'completed', 'k1', 1, 'ask', 1, 1);
    INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, permission_ceiling, turn_id, created_at, updated_at) VALUES ('cm2', 'p', 's1', 'a', 's2', 'b', 'task', 'x', 'completed', 'k2', 1, 'ask', 't1', 1, 1);
    INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES ('task', 't', 'p', 1, 1);
    INSERT INTO task_runs (id, task_id, session_id, status, started_at) VALUES ('run', 'task', 's1', 'completed', 1);
  )SQL");
  exec(db.conn, "DELETE FROM sessions WHERE id = 's1'");
  for (const char* t : {"turns", "messages", "message_revisions", "turn_queue", "session_todo",
                        "artifacts", "plan_approvals", "notifications", "session_import_origins",
                        "session_collaboration_links"}) {
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM session_collaboration_messages"), 1);
  EXPECT_EQ(query_text(db.conn, "SELECT turn_id FROM session_collaboration_messages"), "<null>");
  EXPECT_EQ(query_text(db.conn, "SELECT session_id FROM task_runs"), "<null>");
}

// ---- version dispatch ----

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_raw_db(const std::filesystem::path& p, const std::string& sql) {
  auto c = db::Connection::open(p);
  ASSERT_TRUE(c);
  exec(*c, sql);
}

TEST(OpenVersions, UnversionedFileWithTablesIsRefusedUntouched) {
  TempDir dir;
  make_raw_db(dir / "tarn.sqlite", "CREATE TABLE foreign_stuff (x);");
  std::string before = file_bytes(dir / "tarn.sqlite");
  auto db = db::model::Database::open(dir / "tarn.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "database " + (dir / "tarn.sqlite").string() +
                                    " has tables but no schema version; refusing to touch it");
  EXPECT_TRUE(file_bytes(dir / "tarn.sqlite") == before) << "file changed";
}

TEST(OpenVersions, NewerVersionsAreRefused) {
  for (int v : {22, -1}) {
    TempDir dir;
    make_raw_db(dir / "tarn.sqlite",
                "CREATE TABLE t (x); PRAGMA user_version = " + std::to_string(v));
    std::string before = file_bytes(dir / "tarn.sqlite");
    auto db = db::model::Database::open(dir / "tarn.sqlite");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message,
              "database schema version " + std::to_string(v) + " is newer than supported 21");
    EXPECT_TRUE(file_bytes(dir / "tarn.sqlite") == before) << "file changed";
  }
}

TEST(OpenVersions, PreVersion7IsArchivedAndReplaced) {
  TempDir dir;
  make_raw_db(dir / "tarn.sqlite",
              "CREATE TABLE old (x); INSERT INTO old VALUES (1); PRAGMA user_version = 3");
  {
    std::ofstream(dir.path() / "tarn.sqlite.v6.bak") << "older archive";
    std::ofstream(dir.path() / "tarn.sqlite-shm") << "stale";
  }
  auto db = db::model::Database::open(dir / "tarn.sqlite");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(query_int(db->conn, "PRAGMA user_version"), 21);
  EXPECT_EQ(query_int(db->conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 0);
  auto archived = db::Connection::open(dir.path() / "tarn.sqlite.v6.bak");
  ASSERT_TRUE(archived);
  EXPECT_EQ(query_int(*archived, "SELECT x FROM old"), 1);
  EXPECT_EQ(query_int(*archived, "PRAGMA user_version"), 3);
}

TEST(OpenVersions, FailedUpgradeLeavesTheVersion) {
  TempDir dir;
  // Version 12 with none of the tables a version-12 file has: the upgrade cannot succeed.
  make_raw_db(dir / "tarn.sqlite", "CREATE TABLE t (x); PRAGMA user_version = 12");
  auto db = db::model::Database::open(dir / "tarn.sqlite");
  ASSERT_FALSE(db);
  auto c = db::Connection::open(dir / "tarn.sqlite");
  ASSERT_TRUE(c);
  EXPECT_EQ(query_int(*c, "PRAGMA user_version"), 12);
}

TEST(OpenVersions, RelativePathWithoutFolderUsesDot) {
  TempDir dir;
  {
    // Back to the old working folder however the block ends.
    struct Restore {
      std::filesystem::path p = std::filesystem::current_path();
      ~Restore() { std::filesystem::current_path(p); }
    } restore;
    std::filesystem::current_path(dir.path());
    auto db = db::model::Database::open("tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->root, std::filesystem::path("."));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "tarn.sqlite"));
}

TEST(OpenVersions, CreatesMissingFoldersAndReopens) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "tarn.sqlite";
  {
    auto db = db::model::Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->root, dir.path() / "a" / "b");
    exec(db->conn, "INSERT INTO kv VALUES ('n', 'k', '1', 1)");
  }
  auto again = db::model::Database::open(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(query_int(again->conn, "SELECT COUNT(*) FROM kv"), 1);
}

TEST(OpenVersions, OpenFailureCarriesContext) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tarn.sqlite");  // a folder where the file should be
  auto db = db::model::Database::open(dir / "tarn.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "open sqlite");
  ASSERT_EQ(db.error().causes.size(), 1u);
}

}  // namespace
