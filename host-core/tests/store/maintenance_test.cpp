// Boot maintenance on fixture rows: settling work left in flight, retention, free pages, index
// upkeep and the extended-length project path repair; plus the collaboration settlement run by
// open.
#include "db/maintenance.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "db_test_util.h"
#include "timestamps.h"

namespace maintenance_test {

using db_test::add_session;
using db_test::exec;
using db_test::query_int;
using db_test::query_text;
using nlohmann::json;

namespace {

constexpr int64_t kNow = 1'800'000'000'000;

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    db = db_test::open_db(dir / "tarn.sqlite");
    add_session(db.conn, "s1");
    add_session(db.conn, "s2");
    add_session(db.conn, "s3");
  }
  void run() {
    auto s = db.boot_maintenance_at(kNow);
    ASSERT_TRUE(s) << s.error().message;
  }
  std::string row(const std::string& sql) {
    auto st = db.conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st || !*st->step()) return "<none>";
    std::string out;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) out += "|";
      out += st->is_null(i) ? std::string("NULL") : std::string(st->column_text(i));
    }
    return out;
  }
  test_files::TempDir dir;
  db::model::Database db;
};

TEST_F(Maintenance, SettlesTurnsAndTaskRuns) {
  exec(db.conn, R"SQL(
    INSERT INTO turns (id, session_id, status, error_code, started_at, ended_at) VALUES
      ('t1', 's1', 'running', NULL, 1, 7),
      ('t2', 's2', 'running', 'OWN_CODE', 1, NULL),
      ('t3', 's3', 'completed', NULL, 1, 9);
    INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES ('task', 'x', 'p', 1, 1);
    INSERT INTO task_runs (id, task_id, status, error_code, started_at) VALUES
      ('r1', 'task', 'running', 'KEEP', 1),
      ('r2', 'task', 'completed', NULL, 2);
  )SQL");
  run();
  EXPECT_EQ(row("SELECT status, error_code, ended_at FROM turns WHERE id = 't1'"),
            "aborted|TURN_ABORTED|" + std::to_string(kNow));
  EXPECT_EQ(row("SELECT status, error_code, ended_at FROM turns WHERE id = 't2'"),
            "aborted|OWN_CODE|" + std::to_string(kNow));
  EXPECT_EQ(row("SELECT status, error_code, ended_at FROM turns WHERE id = 't3'"),
            "completed|NULL|9");
  EXPECT_EQ(row("SELECT status, error_code, ended_at FROM task_runs WHERE id = 'r1'"),
            "aborted|KEEP|" + std::to_string(kNow));
  EXPECT_EQ(row("SELECT status, ended_at FROM task_runs WHERE id = 'r2'"), "completed|NULL");
}

TEST_F(Maintenance, SettlesPlanApprovalsWithAuditRows) {
  exec(db.conn, R"SQL(
    INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status,
        execution_id, execution_state, created_at, updated_at, version) VALUES
      ('pending', 's1', 'tp', 'cp', '{}', 'pending', NULL, NULL, 1, 1, 1),
      ('running', 's2', 'tr', 'cr', '{}', 'approved', 'ex-1', 'running', 2, 2, 3),
      ('both', 's3', 'tb', 'cb', '{}', 'pending', 'ex-2', 'queued', 3, 3, 1),
      ('done', 's1', 'td', 'cd', '{}', 'approved', 'ex-3', 'completed', 4, 4, 1);
  )SQL");
  run();
  std::string now = std::to_string(kNow);
  EXPECT_EQ(row("SELECT status, resolved_at, updated_at, version, error_code, execution_state "
                "FROM plan_approvals WHERE request_id = 'pending'"),
            "interrupted|" + now + "|" + now + "|2|PLAN_APPROVAL_INTERRUPTED|NULL");
  EXPECT_EQ(row("SELECT status, resolved_at, updated_at, version, error_code, execution_state "
                "FROM plan_approvals WHERE request_id = 'running'"),
            "approved|NULL|" + now + "|4|PLAN_EXECUTION_INTERRUPTED|interrupted");
  EXPECT_EQ(row("SELECT status, version, error_code, execution_state FROM plan_approvals WHERE "
                "request_id = 'both'"),
            "interrupted|2|PLAN_APPROVAL_INTERRUPTED|interrupted");
  EXPECT_EQ(row("SELECT status, version, error_code, execution_state, updated_at FROM "
                "plan_approvals WHERE request_id = 'done'"),
            "approved|1|NULL|completed|4");

  // Audit rows in the order of the rows read, approval before execution.
  auto st = db.conn.prepare("SELECT kind, session_id, payload_json FROM audit_log ORDER BY id");
  std::vector<std::tuple<std::string, std::string, json>> rows;
  while (*st->step())
    rows.emplace_back(*st->get_text(0), *st->get_text(1), json::parse(*st->get_text(2)));
  ASSERT_EQ(rows.size(), 4u);
  auto find = [&](const std::string& kind, const std::string& proposal) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (std::get<0>(rows[i]) == kind && std::get<2>(rows[i])["proposalId"] == proposal) return i;
    return rows.size();
  };
  size_t a = find("plan_approval_interrupted", "pending");
  ASSERT_LT(a, rows.size());
  EXPECT_EQ(std::get<1>(rows[a]), "s1");
  EXPECT_EQ(std::get<2>(rows[a]), (json{{"proposalId", "pending"},
                                        {"sessionId", "s1"},
                                        {"turnId", "tp"},
                                        {"toolCallId", "cp"},
                                        {"status", "interrupted"},
                                        {"errorCode", "PLAN_APPROVAL_INTERRUPTED"},
                                        {"reason", "host_restart"}}));
  size_t e = find("plan_execution_interrupted", "running");
  ASSERT_LT(e, rows.size());
  EXPECT_EQ(std::get<2>(rows[e]), (json{{"proposalId", "running"},
                                        {"sessionId", "s2"},
                                        {"executionId", "ex-1"},
                                        {"errorCode", "PLAN_EXECUTION_INTERRUPTED"},
                                        {"reason", "host_restart"}}));
  size_t b1 = find("plan_approval_interrupted", "both");
  size_t b2 = find("plan_execution_interrupted", "both");
  ASSERT_LT(b2, rows.size());
  EXPECT_EQ(b2, b1 + 1);
}

TEST_F(Maintenance, FailureInsideTheTransactionChangesNothing) {
  exec(db.conn, R"SQL(
    INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'running', 1);
    INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status,
        created_at, updated_at) VALUES ('p', 's1', 't', 'c', '{}', 'pending', 1, 1);
    ALTER TABLE audit_log RENAME TO audit_gone;
  )SQL");
  auto s = db.boot_maintenance_at(kNow);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("audit_log"), std::string::npos) << s.error().message;
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(query_text(db.conn, "SELECT status FROM turns"), "running");
  EXPECT_EQ(query_text(db.conn, "SELECT status FROM plan_approvals"), "pending");
}

TEST_F(Maintenance, AuditRetentionBoundary) {
  const int64_t cutoff = kNow - db::maintenance::kAuditRetentionMs;
  auto n = db.conn.execute(
      "INSERT INTO audit_log (ts, kind) VALUES (?1, 'at_cutoff'), (?2, 'older'), (?3, 'new')",
      cutoff, cutoff - 1, kNow);
  ASSERT_TRUE(n);
  run();
  EXPECT_EQ(query_text(db.conn,
                       "SELECT group_concat(kind, ',') FROM (SELECT kind FROM audit_log "
                       "ORDER BY id)"),
            "at_cutoff,new");
}

TEST_F(Maintenance, TaskRunRetentionKeepsTheNewestHundredPerTask) {
  exec(db.conn,
       "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES "
       "('a', 'a', 'p', 1, 1), ('b', 'b', 'p', 1, 1)");
  auto tx = db.conn.transaction();
  for (int i = 0; i < 150; ++i) {
    // Ids in an order unrelated to start times.
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO task_runs (id, task_id, status, started_at) VALUES (?1, 'a', 'completed', ?2)",
        "a" + std::to_string((i * 37) % 150), int64_t{1000 + i}));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO task_runs (id, task_id, status, started_at) VALUES (?1, 'b', 'completed', ?2)",
        "b" + std::to_string(i), int64_t{i}));
  }
  ASSERT_TRUE(tx->commit());
  run();
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM task_runs WHERE task_id = 'a'"), 100);
  EXPECT_EQ(query_int(db.conn, "SELECT MIN(started_at) FROM task_runs WHERE task_id = 'a'"), 1050);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM task_runs WHERE task_id = 'b'"), 20);
}

TEST_F(Maintenance, NotificationRetentionKeepsTheNewestTwoHundred) {
  auto tx = db.conn.transaction();
  for (int i = 0; i < 250; ++i) {
    // Pairs of rows share a creation time; the larger id wins the tie.
    char id[8];
    snprintf(id, sizeof id, "n%03d", i);
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) "
        "VALUES (?1, 'task.completed', 's1', 't', ?1, ?2)",
        std::string(id), int64_t{i / 2}));
  }
  ASSERT_TRUE(tx->commit());
  run();
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 200);
  // Rows n000..n049 (created 0..24) are the oldest 50.
  EXPECT_EQ(query_text(db.conn, "SELECT MIN(id) FROM notifications"), "n050");
}

TEST_F(Maintenance, TieAtTheNotificationCutKeepsTheLargerId) {
  auto tx = db.conn.transaction();
  for (int i = 0; i < 201; ++i) {
    char id[8];
    snprintf(id, sizeof id, "n%03d", i);
    // All share one time: only ids decide, and the smallest goes.
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) "
        "VALUES (?1, 'task.completed', 's1', 't', ?1, 5)",
        std::string(id)));
  }
  ASSERT_TRUE(tx->commit());
  run();
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications WHERE id = 'n000'"), 0);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 200);
}

TEST_F(Maintenance, RetentionQueriesUseIndexes) {
  auto plan = [&](std::string_view sql) {
    auto st = db.conn.prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(sql));
    EXPECT_TRUE(st);
    std::string out;
    while (st && *st->step()) out += std::string(st->column_text(3)) + "\n";
    return out;
  };
  std::string audit = plan(db::maintenance::kAuditRetentionSql);
  EXPECT_NE(audit.find("SEARCH audit_log USING INDEX idx_audit_ts (ts<?)"), std::string::npos)
      << audit;
  std::string runs = plan(db::maintenance::kTaskRunRetentionSql);
  EXPECT_NE(runs.find("SCAN task_runs USING INDEX idx_task_runs"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("TEMP B-TREE"), std::string::npos) << runs;  // no sort of the whole table
  std::string notes = plan(db::maintenance::kNotificationRetentionSql);
  EXPECT_NE(notes.find("USING INDEX idx_notifications_created"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("SCAN notifications\n"), std::string::npos) << notes;
}

TEST_F(Maintenance, ReturnsFreePages) {
  exec(db.conn, "CREATE TABLE filler (x)");
  auto tx = db.conn.transaction();
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(db.conn.execute("INSERT INTO filler VALUES (?1)", std::string(4000, 'x')));
  ASSERT_TRUE(tx->commit());
  exec(db.conn, "DELETE FROM filler");
  EXPECT_GT(query_int(db.conn, "PRAGMA freelist_count"), 100);
  run();
  EXPECT_EQ(query_int(db.conn, "PRAGMA freelist_count"), 0);
}

TEST_F(Maintenance, RestoresIndexesAndTheStreamingColumn) {
  exec(db.conn,
       "DROP INDEX idx_task_runs_session; DROP INDEX idx_turns_ended_at; DROP INDEX "
       "idx_messages_created; DROP INDEX idx_messages_session_created; ALTER TABLE messages DROP "
       "COLUMN streaming;");
  run();
  for (const char* idx : {"idx_task_runs_session", "idx_turns_ended_at", "idx_messages_created",
                          "idx_messages_session_created"})
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                                     idx + "'"),
              1)
        << idx;
  EXPECT_EQ(
      query_int(db.conn,
                "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'streaming'"),
      1);
  run();  // and a second run leaves them alone
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM pragma_table_info('messages')"), 11);
}

TEST_F(Maintenance, RepairsExtendedLengthProjectPaths) {
  exec(db.conn, R"SQL(
    INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES
      (1, '//?/C:/work', 'work', 1, 1),
      (2, '//?/D:/dup/', 'dup', 1, 1),
      (3, 'D:/dup', 'dup', 1, 1),
      (4, '//?/UNC/server/share', 'share', 1, 1),
      (5, '/home/me/proj', 'proj', 1, 1);
    UPDATE sessions SET project_id = 2 WHERE id = 's1';
    UPDATE sessions SET project_id = 1 WHERE id = 's2';
    INSERT INTO scheduled_tasks (id, title, prompt, project_id, created_at, updated_at) VALUES ('task', 't', 'p', 2, 1, 1);
  )SQL");
  run();
  EXPECT_EQ(query_text(db.conn, "SELECT path FROM projects WHERE id = 1"), "C:/work");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM projects WHERE id = 2"), 0);
  EXPECT_EQ(query_int(db.conn, "SELECT project_id FROM sessions WHERE id = 's1'"), 3);
  EXPECT_EQ(query_int(db.conn, "SELECT project_id FROM sessions WHERE id = 's2'"), 1);
  EXPECT_EQ(query_int(db.conn, "SELECT project_id FROM scheduled_tasks"), 3);
  EXPECT_EQ(query_text(db.conn, "SELECT path FROM projects WHERE id = 4"), "//?/UNC/server/share");
  EXPECT_EQ(query_text(db.conn, "SELECT path FROM projects WHERE id = 5"), "/home/me/proj");
}

TEST(CollaborationSettlement, OpenInterruptsUnfinishedMessages) {
  test_files::TempDir dir;
  {
    auto db = db_test::open_db(dir / "tarn.sqlite");
    add_session(db.conn, "s1");
    exec(db.conn, R"SQL(
      INSERT INTO turn_queue (id, session_id, principal, input_hash, content, permission_mode, position, session_message_id, created_at)
        VALUES ('q', 's1', 'p', 'h', 'c', 'ask', 0, 'queued-held', 1);
      INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title,
          target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops,
          permission_ceiling, created_at, updated_at) VALUES
        ('running', 'p', 'x', 'a', 's1', 'b', 'task', 'c', 'running', 'k1', 1, 'ask', 1, 1),
        ('queued-held', 'p', 'x', 'a', 's1', 'b', 'task', 'c', 'queued', 'k2', 1, 'ask', 1, 1),
        ('queued-lost', 'p', 'x', 'a', 's1', 'b', 'task', 'c', 'queued', 'k3', 1, 'ask', 1, 1),
        ('done', 'p', 'x', 'a', 's1', 'b', 'task', 'c', 'completed', 'k4', 1, 'ask', 1, 1);
    )SQL");
  }
  int64_t before = db::now_ms();
  auto db = db_test::open_db(dir / "tarn.sqlite");
  auto st = db.conn.prepare(
      "SELECT id, status, error, updated_at FROM session_collaboration_messages ORDER BY id");
  std::map<std::string, std::tuple<std::string, std::optional<std::string>, int64_t>> rows;
  while (*st->step())
    rows[*st->get_text(0)] = {*st->get_text(1), *st->get_opt_text(2), *st->get_i64(3)};
  const std::string msg = "Execution interrupted by application restart";
  for (const char* id : {"running", "queued-lost"}) {
    EXPECT_EQ(std::get<0>(rows[id]), "interrupted") << id;
    EXPECT_EQ(std::get<1>(rows[id]), msg) << id;
    EXPECT_GE(std::get<2>(rows[id]), before) << id;
  }
  EXPECT_EQ(std::get<0>(rows["queued-held"]), "queued");
  EXPECT_EQ(std::get<0>(rows["done"]), "completed");
  EXPECT_EQ(std::get<2>(rows["done"]), 1);
}

TEST(BootMaintenance, OpenSettlesAndTrims) {
  test_files::TempDir dir;
  {
    auto db = db_test::open_db(dir / "tarn.sqlite");
    add_session(db.conn, "s1");
    exec(db.conn,
         "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's1', 'running', 1)");
    exec(db.conn, "INSERT INTO audit_log (ts, kind) VALUES (1, 'ancient')");
  }
  auto db = db_test::open_db(dir / "tarn.sqlite");
  EXPECT_EQ(query_text(db.conn, "SELECT status FROM turns"), "aborted");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM audit_log"), 0);
}

}  // namespace

}  // namespace maintenance_test
