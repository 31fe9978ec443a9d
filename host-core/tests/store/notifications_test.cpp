// Turn notifications: one per terminal turn, list / mark / clear, and the 200-row cap.
#include "db/notifications.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_test_util.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace notifications_test {

using db_test::add_session;
using db_test::exec;
using db_test::query_int;

namespace {

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    db = db_test::open_db(dir / "tarn.sqlite");
    add_session(db.conn, "s1", "First session");
  }
  void add_turn(const std::string& id, const std::string& session = "s1") {
    auto n = db.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, 'completed', 1)",
        id, session);
    ASSERT_TRUE(n) << n.error().message;
  }
  test_files::TempDir dir;
  db::model::Database db;
};

TEST_F(Notifications, OnePerTerminalTurn) {
  add_turn("t1");
  add_turn("t2");
  int64_t before = db::now_ms();
  auto n = notifications::insert_for_terminal_turn(db.conn, "t1", "completed", std::nullopt);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_TRUE(*n);
  EXPECT_TRUE(text::is_uuid_v4_text((*n)->id));
  EXPECT_EQ((*n)->kind, "task.completed");
  EXPECT_EQ((*n)->session_id, "s1");
  EXPECT_EQ((*n)->session_title, "First session");
  EXPECT_EQ((*n)->turn_id, "t1");
  EXPECT_GE(db::ts_to_ms((*n)->created_at), before);
  EXPECT_FALSE((*n)->read_at);

  // A second end of the same turn writes nothing.
  auto again = notifications::insert_for_terminal_turn(db.conn, "t1", "completed", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto failed = notifications::insert_for_terminal_turn(db.conn, "t2", "error", "PROVIDER_DOWN");
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->kind, "task.failed");
  EXPECT_EQ((*failed)->error_code, "PROVIDER_DOWN");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 2);
}

TEST_F(Notifications, OtherStatusesAndUnknownTurnsGiveNone) {
  add_turn("t1");
  // "aborted" must not even query: it succeeds with the notifications table gone.
  exec(db.conn, "ALTER TABLE notifications RENAME TO gone");
  for (const char* status : {"aborted", "running", "Completed", ""}) {
    auto n = notifications::insert_for_terminal_turn(db.conn, "t1", status, std::nullopt);
    ASSERT_TRUE(n) << status;
    EXPECT_FALSE(*n) << status;
  }
  exec(db.conn, "ALTER TABLE gone RENAME TO notifications");
  auto missing =
      notifications::insert_for_terminal_turn(db.conn, "nope", "completed", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A turn whose session row is gone (foreign keys off while it was written) gives none too.
  exec(db.conn,
       "PRAGMA foreign_keys = OFF; INSERT INTO turns (id, session_id, status, started_at) VALUES "
       "('orphan', 'no-session', 'completed', 1); PRAGMA foreign_keys = ON;");
  auto orphan =
      notifications::insert_for_terminal_turn(db.conn, "orphan", "completed", std::nullopt);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(*orphan);
}

TEST_F(Notifications, InsertKeepsTheNewestTwoHundred) {
  auto tx = db.conn.transaction();
  for (int i = 0; i < 201; ++i) {
    std::string t = "t" + std::to_string(i);
    add_turn(t);
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) "
        "VALUES (?1, 'task.completed', 's1', 'x', ?1, ?2)",
        t, int64_t{i}));
  }
  ASSERT_TRUE(tx->commit());
  add_turn("new");
  auto n = notifications::insert_for_terminal_turn(db.conn, "new", "completed", std::nullopt);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 200);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications WHERE id IN ('t0', 't1')"), 0);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications WHERE turn_id = 'new'"), 1);
}

TEST_F(Notifications, ListMarkAndClear) {
  for (int i = 0; i < 5; ++i) {
    std::string t = "t" + std::to_string(i);
    add_turn(t);
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, error_code, "
        "created_at) VALUES (?1, ?2, 's1', 'x', ?5, ?3, ?4)",
        "n" + std::to_string(i), i == 2 ? "task.failed" : "task.completed",
        i == 2 ? std::optional<std::string>("E") : std::nullopt, int64_t{1000 * i}, t));
  }
  auto all = notifications::list(db.conn, false, 200);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->notifications.size(), 5u);
  EXPECT_EQ(all->notifications[0].id, "n4");  // newest first
  EXPECT_EQ(all->notifications[4].id, "n0");
  EXPECT_EQ(all->unread_count, 5);

  // The JSON form: sorted keys, absent optionals left out.
  EXPECT_EQ(
      all->notifications[4].to_json().dump(),
      R"({"createdAt":"1970-01-01T00:00:00.000Z","id":"n0","kind":"task.completed","sessionId":"s1","sessionTitle":"x","turnId":"t0"})");
  EXPECT_EQ(all->notifications[2].to_json()["errorCode"], "E");

  auto ok = notifications::mark_read(db.conn, "n1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  exec(db.conn, "UPDATE notifications SET read_at = 7 WHERE id = 'n1'");
  EXPECT_TRUE(*notifications::mark_read(db.conn, "n1"));  // read again: first time kept
  EXPECT_EQ(query_int(db.conn, "SELECT read_at FROM notifications WHERE id = 'n1'"), 7);
  EXPECT_FALSE(*notifications::mark_read(db.conn, "missing"));

  auto unread = notifications::list(db.conn, true, 2);
  ASSERT_TRUE(unread);
  ASSERT_EQ(unread->notifications.size(), 2u);
  EXPECT_EQ(unread->notifications[0].id, "n4");
  EXPECT_EQ(unread->unread_count, 4);  // counts the whole table, not the page
  auto read = notifications::list(db.conn, false, 200);
  EXPECT_EQ(read->notifications[3].read_at, "1970-01-01T00:00:00.007Z");
  EXPECT_EQ(read->notifications[3].to_json()["readAt"], "1970-01-01T00:00:00.007Z");

  ASSERT_TRUE(notifications::mark_all_read(db.conn));
  EXPECT_EQ(notifications::list(db.conn, false, 200)->unread_count, 0);
  EXPECT_EQ(
      query_int(db.conn, "SELECT COUNT(DISTINCT read_at) FROM notifications WHERE id <> 'n1'"), 1);
  EXPECT_EQ(query_int(db.conn, "SELECT read_at FROM notifications WHERE id = 'n1'"), 7);

  ASSERT_TRUE(notifications::clear(db.conn));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 0);
}

TEST_F(Notifications, LimitIsClamped) {
  auto tx = db.conn.transaction();
  for (int i = 0; i < 205; ++i) {
    std::string t = "t" + std::to_string(i);
    add_turn(t);
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) "
        "VALUES (?1, 'task.completed', 's1', 'x', ?1, ?2)",
        t, int64_t{i}));
  }
  ASSERT_TRUE(tx->commit());
  struct Case {
    int64_t limit;
    size_t got;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {3, 3}, {200, 200}, {1000, 200}, {INT64_MAX, 200}};
  for (const Case& c : cases) {
    auto l = notifications::list(db.conn, false, c.limit);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->notifications.size(), c.got) << c.limit;
  }
}

TEST_F(Notifications, WrongColumnTypeFailsTheList) {
  add_turn("t1");
  exec(db.conn,
       "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) "
       "VALUES ('n', 'task.completed', 's1', 'x', 't1', 'not a number')");
  auto l = notifications::list(db.conn, false, 10);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "Invalid column type Text at index: 6, name: created_at");
}

TEST_F(Notifications, DeletingTheSessionRemovesThem) {
  add_turn("t1");
  ASSERT_TRUE(*notifications::insert_for_terminal_turn(db.conn, "t1", "completed", std::nullopt));
  exec(db.conn, "DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notifications"), 0);
}

}  // namespace

}  // namespace notifications_test
