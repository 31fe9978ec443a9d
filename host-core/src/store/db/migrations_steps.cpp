// The single schema steps from version 8 to 21. Each runs inside a transaction opened by its
// caller and, unless noted, sets the new user_version itself.

#include <fmt/core.h>

#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "db/schema.h"
#include "timestamps.h"

namespace db::migrations {
namespace {

constexpr std::string_view kPlanApprovalIndexes[] = {
    "idx_plan_approvals_session", "idx_plan_approvals_pending",
    "idx_plan_approvals_one_pending_session", "idx_plan_approvals_execution_queue",
    "idx_plan_approvals_execution_id"};

constexpr std::string_view kCopyPlanApprovalsV8 = R"SQL(
INSERT INTO plan_approvals (
  request_id, session_id, turn_id, tool_call_id, plan_json, title, question, status, action,
  target_permission_mode, feedback, created_at, updated_at, expires_at, resolved_at, error_code,
  version)
SELECT
  request_id, session_id, turn_id, tool_call_id, plan_json, '', '',
  CASE WHEN status = 'pending' THEN 'interrupted' ELSE status END,
  action, target_permission_mode, feedback, created_at,
  CASE WHEN status = 'pending' THEN ?1 ELSE COALESCE(resolved_at, created_at) END,
  expires_at,
  CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END,
  CASE WHEN status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED' ELSE error_code END,
  CASE WHEN status = 'pending' THEN 2 ELSE 1 END
FROM plan_approvals_v8
)SQL";

constexpr std::string_view kSessionImportOrigins = R"SQL(
CREATE INDEX IF NOT EXISTS idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS session_import_origins (
  plugin_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  source_label TEXT,
  origin_json TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (plugin_id, source_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_session_import_origins_plugin ON session_import_origins(plugin_id, source_id, created_at DESC);
)SQL";

// The first form of the queue table; later steps add its remaining columns.
constexpr std::string_view kTurnQueueV15 = R"SQL(
CREATE TABLE IF NOT EXISTS turn_queue (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  principal TEXT NOT NULL,
  idempotency_key TEXT,
  input_hash TEXT NOT NULL,
  content TEXT NOT NULL,
  attachments_json TEXT,
  permission_mode TEXT NOT NULL,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_turn_queue_session ON turn_queue(session_id, position);
CREATE UNIQUE INDEX IF NOT EXISTS idx_turn_queue_idempotency ON turn_queue(session_id, principal, idempotency_key) WHERE idempotency_key IS NOT NULL;
)SQL";

// The sessions table as of version 19: the current columns, checks and defaults, without the
// to-do columns that version 21 adds.
constexpr std::string_view kRebuildSessionsV19 = R"SQL(
CREATE TABLE sessions_v19 (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off' CHECK (thinking_level IN ('off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'omit')),
  permission_mode TEXT NOT NULL DEFAULT 'inherit' CHECK (permission_mode IN ('inherit', 'ask', 'accept-edits', 'auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO sessions_v19 (id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, source, deleted_at, pinned, last_seq, created_at, updated_at)
  SELECT id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, source, deleted_at, pinned, last_seq, created_at, updated_at FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_v19 RENAME TO sessions;
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
)SQL";

constexpr std::string_view kTodoColumns = R"SQL(
ALTER TABLE sessions ADD COLUMN todo_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN todo_updated_at INTEGER;
)SQL";

Result<bool> query_bool(Connection& conn, std::string_view sql, std::string_view arg = {}) {
  auto v = arg.empty() ? conn.query_i64(sql) : conn.query_i64(sql, arg);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

}  // namespace

Status set_user_version(Connection& conn, int64_t version) {
  return conn.execute_batch(fmt::format("PRAGMA user_version = {};", version));
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  return query_bool(
      conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  // The table name is one of this file's constants, never outside input.
  return query_bool(
      conn,
      fmt::format("SELECT EXISTS(SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1)", table),
      column);
}

Result<int64_t> foreign_key_violations(Connection& conn) {
  return conn.query_i64("SELECT COUNT(*) FROM pragma_foreign_key_check");
}

Status check_foreign_keys(Connection& conn, std::string_view rebuilt, int64_t before) {
  auto st = conn.prepare("PRAGMA foreign_key_check");
  if (!st) return fail(std::move(st.error()));
  int64_t rows = 0;
  std::string first;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (rows++ == 0) {
      first = fmt::format("{} row {} references {}", st->column_text(0),
                          st->is_null(1) ? std::string("?") : std::to_string(st->column_int64(1)),
                          st->column_text(2));
    }
  }
  if (rows <= before) return {};
  return fail_text(fmt::format(
      "foreign key check failed after rebuilding {}: {} row(s) with a missing parent, first: {}",
      rebuilt, rows, first));
}

Status migrate_v8_to_v9_tx(Connection& conn) {
  auto exists = table_exists(conn, "plan_approvals");
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return conn.execute_batch(db::schema::kPlanApprovalsBatch);
  auto before = foreign_key_violations(conn);
  if (!before) return fail(std::move(before.error()));
  for (auto index : kPlanApprovalIndexes) {
    if (auto s = conn.execute_batch(fmt::format("DROP INDEX IF EXISTS {};", index)); !s) return s;
  }
  if (auto s = conn.execute_batch("ALTER TABLE plan_approvals RENAME TO plan_approvals_v8;"); !s)
    return s;
  if (auto s = conn.execute_batch(db::schema::kPlanApprovalsBatch); !s) return s;
  if (auto n = conn.execute(kCopyPlanApprovalsV8, db::now_ms()); !n)
    return fail(std::move(n.error()));
  if (auto s = conn.execute_batch("DROP TABLE plan_approvals_v8;"); !s) return s;
  return check_foreign_keys(conn, "plan_approvals", *before);
}

Status migrate_v9_to_v10_tx(Connection& conn) {
  if (auto s = migrate_app_settings(conn, shell_choice_ids()); !s) return s;
  if (auto s = normalize_scheduled_config_modes(conn); !s) return s;
  if (auto s = validate_session_modes(conn); !s) return s;
  if (auto n = conn.execute(
          "UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, 'TURN_ABORTED'), "
          "ended_at = COALESCE(ended_at, ?1) WHERE status = 'running'",
          db::now_ms());
      !n) {
    return fail(std::move(n.error()));
  }
  if (auto s = conn.execute_batch(
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_turns_one_running_session ON turns(session_id) "
          "WHERE status = 'running';");
      !s) {
    return s;
  }
  if (auto n = conn.execute("UPDATE plan_approvals SET expires_at = created_at + ?1 "
                            "WHERE status = 'pending' AND expires_at IS NULL",
                            int64_t{1'800'000});
      !n) {
    return fail(std::move(n.error()));
  }
  return set_user_version(conn, 10);
}

Status migrate_v10_to_v11_tx(Connection& conn) {
  auto has_kind = column_exists(conn, "plan_approvals", "kind");
  if (!has_kind) return fail(std::move(has_kind.error()));
  if (!*has_kind) {
    if (auto s = conn.execute_batch(
            "ALTER TABLE plan_approvals ADD COLUMN kind TEXT NOT NULL DEFAULT 'plan' "
            "CHECK (kind IN ('plan', 'goal'));");
        !s) {
      return s;
    }
  }
  if (auto s = validate_session_modes(conn); !s) return s;
  return set_user_version(conn, 11);
}

Status migrate_v11_to_v12_tx(Connection& conn) { return set_user_version(conn, 12); }

Status migrate_v12_to_v13_tx(Connection& conn) {
  if (auto s = conn.execute_batch(
          "DROP TABLE IF EXISTS a2a_push_configs; DROP TABLE IF EXISTS a2a_artifacts; "
          "DROP TABLE IF EXISTS a2a_messages; DROP TABLE IF EXISTS a2a_tasks;");
      !s) {
    return s;
  }
  return set_user_version(conn, 13);
}

Status migrate_v13_to_v14_tx(Connection& conn) {
  auto has_deleted = column_exists(conn, "sessions", "deleted_at");
  if (!has_deleted) return fail(std::move(has_deleted.error()));
  if (!*has_deleted) {
    if (auto s = conn.execute_batch("ALTER TABLE sessions ADD COLUMN deleted_at INTEGER;"); !s)
      return s;
  }
  if (auto s = conn.execute_batch(kSessionImportOrigins); !s) return s;
  return set_user_version(conn, 14);
}

Status migrate_v14_to_v15_tx(Connection& conn) {
  if (auto s = conn.execute_batch(kTurnQueueV15); !s) return s;
  return set_user_version(conn, 15);
}

Status migrate_v15_to_v16_tx(Connection& conn) {
  if (auto s = conn.execute_batch(db::schema::kCollaborationBatch); !s) return s;
  auto has = column_exists(conn, "turn_queue", "session_message_id");
  if (!has) return fail(std::move(has.error()));
  if (!*has) {
    if (auto s = conn.execute_batch("ALTER TABLE turn_queue ADD COLUMN session_message_id TEXT;");
        !s) {
      return s;
    }
  }
  return set_user_version(conn, 16);
}

Status migrate_v16_to_v17_tx(Connection& conn) {
  auto has = column_exists(conn, "providers", "owner_plugin_id");
  if (!has) return fail(std::move(has.error()));
  if (!*has) {
    if (auto s = conn.execute_batch("ALTER TABLE providers ADD COLUMN owner_plugin_id TEXT;"); !s)
      return s;
  }
  if (auto s = conn.execute_batch(
          "CREATE INDEX IF NOT EXISTS idx_providers_owner ON providers(owner_plugin_id) "
          "WHERE owner_plugin_id IS NOT NULL;");
      !s) {
    return s;
  }
  return set_user_version(conn, 17);
}

Status migrate_v17_to_v18_tx(Connection& conn) {
  auto queue = table_exists(conn, "turn_queue");
  if (!queue) return fail(std::move(queue.error()));
  auto priority = column_exists(conn, "turn_queue", "priority");
  if (!priority) return fail(std::move(priority.error()));
  if (*queue && !*priority) {
    if (auto s = conn.execute_batch("ALTER TABLE turn_queue ADD COLUMN priority INTEGER;"); !s)
      return s;
  }
  return set_user_version(conn, 18);
}

Status migrate_v18_to_v19_tx(Connection& conn) {
  auto before = foreign_key_violations(conn);
  if (!before) return fail(std::move(before.error()));
  if (auto s = conn.execute_batch(kRebuildSessionsV19); !s) return s;
  // Foreign keys are off around this step; make sure the new table left no reference dangling
  // that was not dangling before (a recovered database may hold rows whose parent was lost).
  if (auto s = check_foreign_keys(conn, "sessions", *before); !s) return s;
  return set_user_version(conn, 19);
}

Status migrate_v19_to_v20_tx(Connection& conn) {
  auto queue = table_exists(conn, "turn_queue");
  if (!queue) return fail(std::move(queue.error()));
  if (*queue) {
    for (std::string_view column : {"user_message_id", "voice_origin_json"}) {
      auto has = column_exists(conn, "turn_queue", column);
      if (!has) return fail(std::move(has.error()));
      if (*has) continue;
      if (auto s = conn.execute_batch(
              fmt::format("ALTER TABLE turn_queue ADD COLUMN {} {};", column, "TEXT"));
          !s) {
        return s;
      }
    }
  }
  return set_user_version(conn, 20);
}

Status migrate_v20_to_v21_tx(Connection& conn) {
  auto has = column_exists(conn, "sessions", "todo_revision");
  if (!has) return fail(std::move(has.error()));
  if (!*has) {
    if (auto s = conn.execute_batch(kTodoColumns); !s) return s;
  }
  if (auto s = conn.execute_batch(db::schema::kSessionTodo); !s) return s;
  return set_user_version(conn, 21);
}

}  // namespace db::migrations
