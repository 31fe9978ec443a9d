// Writing a transaction's pages ahead of its commit, on real WAL files: the commit then writes
// one frame, nothing is visible before it, and a rollback or a killed process leaves no trace.
#include "db/write_ahead.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db_test_util.h"

using db_test::exec;
using db_test::query_int;

namespace {

// Writing a transaction ahead: its pages, the full-text entry's included, reach the log before
// the commit, which then writes one frame; until then nothing is visible, and a rollback or a
// killed process leaves no trace of the row.
class WriteAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = open();
    exec(conn, "PRAGMA journal_mode = WAL");
    exec(conn, "PRAGMA synchronous = NORMAL");
    exec(conn, "CREATE TABLE m (id INTEGER PRIMARY KEY, text TEXT)");
    exec(conn, "CREATE VIRTUAL TABLE m_fts USING fts5(text, tokenize = 'trigram')");
    page = query_int(conn, "PRAGMA page_size");
  }
  db::Connection open() {
    auto c = db::Connection::open(file);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : db::Connection();
  }
  // 4 KiB of varied text, so the full-text entry spans pages.
  static std::string text(int n) {
    std::string out;
    for (int i = 0; out.size() < 4096; ++i) out += "word" + std::to_string(n * 7919 + i * 31) + ' ';
    return out;
  }
  void insert(int n) {
    ASSERT_TRUE(
        conn.execute_cached("INSERT INTO m (id, text) VALUES (?1, ?2)", int64_t(n), text(n)));
    ASSERT_TRUE(conn.execute_cached("INSERT INTO m_fts (rowid, text) VALUES (?1, ?2)", int64_t(n),
                                    text(n)));
  }
  uintmax_t wal_size() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(file.string() + "-wal", ec);
    return ec ? 0 : n;
  }
  test_files::TempDir dir;
  std::filesystem::path file = dir.path() / "w.sqlite";
  db::Connection conn;
  int64_t page = 4096;
};

TEST_F(WriteAheadTest, TheCommitWritesOneFrameAfterIt) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    auto tx = conn.transaction();
    ASSERT_TRUE(tx);
    insert(n);
    const uintmax_t before = wal_size();
    ASSERT_TRUE(db::write_ahead(conn));
    const uintmax_t ahead = wal_size();
    EXPECT_GT(ahead, before + uintmax_t(2 * page)) << "the row and its full-text pages";
    // Another connection does not see the row yet.
    auto reader = open();
    EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM m WHERE id = " + std::to_string(n)), 0);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(wal_size(), ahead + uintmax_t(page + 24)) << "one frame at the commit";
    EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM m_fts WHERE m_fts MATCH 'word" +
                                    std::to_string(n * 7919) + "'"),
              1);
  }
  EXPECT_FALSE(db::write_ahead(conn)) << "outside a transaction";
}

TEST_F(WriteAheadTest, ARollbackOrAKilledProcessLeavesNoRow) {
  {
    auto tx = conn.transaction();
    ASSERT_TRUE(tx);
    insert(1);
    ASSERT_TRUE(db::write_ahead(conn));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM m"), 0);
  insert(2);  // a later commit reuses the log's space
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM m_fts WHERE m_fts MATCH 'word" +
                                std::to_string(2 * 7919) + "'"),
            1);

  conn.close();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = db::Connection::open(file);
    if (!c) _exit(2);
    auto tx = c->transaction();
    if (!tx) _exit(2);
    for (int n = 3; n <= 6; ++n) {
      if (!c->execute_cached("INSERT INTO m (id, text) VALUES (?1, ?2)", int64_t(n), text(n)))
        _exit(3);
    }
    if (!db::write_ahead(*c)) _exit(4);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) _exit(5);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  conn = open();
  EXPECT_EQ(db_test::query_text(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM m"), 1);
  EXPECT_EQ(query_int(conn, "SELECT id FROM m"), 2);
}

}  // namespace
