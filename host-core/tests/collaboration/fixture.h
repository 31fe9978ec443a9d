// A real database in a temporary folder, with row writers for sessions, turns, links and
// collaboration messages (inserted by SQL, as the session operations would leave them).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/files.h"
#include "db/model.h"

namespace collab_test {

// Drops the process-wide layout cache entries of the session ids these tests use (fixture.cpp;
// kept out of this header so the transcript headers stay out of the tests' namespace).
void forget_cached_layouts();

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout cache is process-wide and keyed by session id alone, while every test has a
    // data root of its own: forget what earlier tests cached under the ids tests reuse.
    forget_cached_layouts();
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  void exec(const std::string& sql) {
    auto s = db_.conn.execute_batch(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().message;
  }

  void session(const std::string& id, const std::string& title = "t", int64_t updated = 1000,
               const std::string& mode = "agent") {
    auto n = db_.conn.execute(
        "INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES (?1,?2,?3,?4,?4)",
        id, title, mode, updated);
    ASSERT_TRUE(n) << n.error().message;
  }
  void delete_session(const std::string& id) {
    auto n = db_.conn.execute("UPDATE sessions SET deleted_at = 5 WHERE id = ?1", id);
    ASSERT_TRUE(n) << n.error().message;
  }
  void turn(const std::string& id, const std::string& session, const std::string& status,
            int64_t started = 1000, std::optional<int64_t> ended = std::nullopt) {
    auto n = db_.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES (?1,?2,?3,?4,?5)",
        id, session, status, started, ended);
    ASSERT_TRUE(n) << n.error().message;
  }
  void link(const std::string& worker, const std::string& creator, int64_t at) {
    auto n = db_.conn.execute(
        "INSERT INTO session_collaboration_links (session_id, created_by_session_id, plugin_id, "
        "created_at) VALUES (?1,?2,'plug',?3)",
        worker, creator, at);
    ASSERT_TRUE(n) << n.error().message;
  }
  struct Msg {
    std::string id, source = "src", target = "dst", kind = "task", status = "queued";
    std::string content = "hello";
    int64_t created = 1000;
    std::optional<std::string> turn_id = std::nullopt;
    int64_t hops = 8;
    std::optional<std::string> result = std::nullopt, error = std::nullopt, reply_to = std::nullopt;
    std::string source_title = "Source", target_title = "Target";
    bool notify = false;
    std::string ceiling = "ask";
  };
  void message(const Msg& m) {
    auto n = db_.conn.execute(
        "INSERT INTO session_collaboration_messages (id,plugin_id,source_session_id,source_title,"
        "target_session_id,target_title,kind,content,status,notify_on_completion,turn_id,"
        "reply_to_message_id,idempotency_key,remaining_hops,permission_ceiling,result,error,"
        "created_at,updated_at) VALUES (?1,'plug',?2,?3,?4,?5,?6,?7,?8,?15,?9,?10,?1,?11,?16,?12,"
        "?13,?14,?14)",
        m.id, m.source, m.source_title, m.target, m.target_title, m.kind, m.content, m.status,
        m.turn_id, m.reply_to, m.hops, m.result, m.error, m.created, m.notify, m.ceiling);
    ASSERT_TRUE(n) << n.error().message;
  }
  std::string text(const std::string& sql) {
    auto st = db_.conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    auto r = st->step();
    EXPECT_TRUE(r && *r) << sql;
    if (!r || !*r || st->is_null(0)) return "<null>";
    return std::string(st->column_text(0));
  }
  int64_t integer(const std::string& sql) {
    auto v = db_.conn.query_i64(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }

  test_files::TempDir dir_{"velt-collab"};
  db::model::Database db_;
};

}  // namespace collab_test
