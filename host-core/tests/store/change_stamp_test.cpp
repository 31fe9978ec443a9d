// Change stamps on real database files: every way a commit can reach the file changes the stamp,
// reads do not, and a memo built on them reads again exactly when it must.
#include "db/change_stamp.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "db/model.h"
#include "db_test_util.h"

namespace fs = std::filesystem;

namespace {

class ChangeStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db_test::open_db(file_);
    ASSERT_TRUE(db_.conn.is_open());
    db_test::exec(db_.conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  }

  // Runs `sql` in a separate python process with its own connection to the file.
  void exec_in_other_process(const std::string& sql) {
    const std::string cmd = "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                            "c.execute(sys.argv[2]); c.commit()' '" +
                            file_.string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  test_files::TempDir tmp_{"velt-change-stamp"};
  fs::path file_ = tmp_ / "tarn.sqlite";
  db::model::Database db_;
  db::ChangeProbe probe_;
};

TEST_F(ChangeStamps, EveryCommitChangesTheStampAndReadsDoNot) {
  struct Case {
    const char* what;
    std::function<void()> act;
    bool changes;
  } cases[] = {
      {"a read", [&] { db_test::query_int(db_.conn, "SELECT COUNT(*) FROM t"); }, false},
      {"a commit on this connection",
       [&] { db_test::exec(db_.conn, "INSERT INTO t (v) VALUES ('own')"); }, true},
      {"a rolled-back transaction on this connection",
       [&] { db_test::exec(db_.conn, "BEGIN; INSERT INTO t (v) VALUES ('gone'); ROLLBACK"); },
       true},
      {"a commit on another connection of this process",
       [&] {
         auto other = db::Connection::open(file_);
         ASSERT_TRUE(other);
         db_test::exec(*other, "UPDATE t SET v = 'other' WHERE id = 1");
       },
       true},
      {"a commit from another process",
       [&] { exec_in_other_process("INSERT INTO t (v) VALUES ('python')"); }, true},
      {"DDL on this connection", [&] { db_test::exec(db_.conn, "CREATE TABLE u (x)"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = probe_.take(db_.conn);
    ASSERT_TRUE(before);
    c.act();
    auto after = probe_.take(db_.conn);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before != *after, c.changes);
  }
}

TEST_F(ChangeStamps, NoStampInsideATransactionOrWithoutTheSharedIndex) {
  db_test::exec(db_.conn, "BEGIN; INSERT INTO t (v) VALUES ('open')");
  EXPECT_FALSE(probe_.take(db_.conn));
  db_test::exec(db_.conn, "COMMIT");
  EXPECT_TRUE(probe_.take(db_.conn));

  // A database in rollback-journal mode has no index to look at, and asking must not make one.
  const fs::path plain = tmp_ / "plain.sqlite";
  auto conn = db::Connection::open(plain);
  ASSERT_TRUE(conn);
  db_test::exec(*conn, "CREATE TABLE t (x)");
  db::ChangeProbe probe;
  EXPECT_FALSE(probe.take(*conn));
  EXPECT_FALSE(fs::exists(plain.string() + "-shm"));

  auto memory = db::Connection::open(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_FALSE(db::ChangeProbe().take(*memory));
}

TEST_F(ChangeStamps, MemoReadsAgainOnlyAfterACommit) {
  db::CommittedMemo<std::string> memo;
  int reads = 0;
  auto read = [&]() -> Result<std::string> {
    ++reads;
    return db_test::query_text(db_.conn, "SELECT group_concat(v, ',') FROM t");
  };
  db_test::exec(db_.conn, "INSERT INTO t (v) VALUES ('a')");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a");
  EXPECT_EQ(reads, 1);

  exec_in_other_process("INSERT INTO t (v) VALUES ('b')");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a,b");
  EXPECT_EQ(reads, 2);

  // A failed read is handed back and keeps nothing.
  auto failing = [&]() -> Result<std::string> {
    ++reads;
    return fail_text("disk on fire");
  };
  db_test::exec(db_.conn, "INSERT INTO t (v) VALUES ('c')");
  auto failed = memo.get(db_.conn, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk on fire");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a,b,c");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a,b,c");
  EXPECT_EQ(reads, 4);

  // Inside a transaction the memo reads every time: the connection's own uncommitted rows count.
  db_test::exec(db_.conn, "BEGIN; INSERT INTO t (v) VALUES ('d')");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a,b,c,d");
  db_test::exec(db_.conn, "ROLLBACK");
  EXPECT_EQ(memo.get(db_.conn, read).value_or("?"), "a,b,c");
  EXPECT_EQ(reads, 6);
}

}  // namespace
