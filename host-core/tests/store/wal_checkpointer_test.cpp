// The background WAL checkpointer on real database files: where checkpoints run, that the log
// stays bounded, that the thread ends when stopped, and that a process killed while it works
// leaves a database that opens with every acknowledged commit.
#include "db/wal_checkpointer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/wait.h"
#include "db/model.h"
#include "db_test_util.h"

namespace wal_checkpointer_test {

namespace fs = std::filesystem;

namespace {

int checkpoint_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "velt-walckpt";
  }
  return n;
}

uintmax_t wal_bytes(const fs::path& db_file) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(db_file.string() + "-wal", ec);
  return ec ? 0 : n;
}

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override { open(file_); }
  void open(const fs::path& file) {
    ckpt_.reset();
    db_ = db_test::open_db(file);
    db_test::exec(db_.conn, "CREATE TABLE filler (b BLOB)");
    page_ = db_test::query_int(db_.conn, "PRAGMA page_size");
  }
  void start(int wake, int cap) {
    auto started = db::WalCheckpointer::start(db_.conn, {.wake_pages = wake, .cap_pages = cap});
    ASSERT_TRUE(started) << started.error().message;
    ckpt_ = std::move(*started);
  }
  // One commit of about `pages` fresh pages.
  void commit_pages(int pages) {
    auto n = db_.conn.execute_cached("INSERT INTO filler VALUES (randomblob(?1))",
                                     static_cast<int64_t>(pages * (page_ - 100)));
    ASSERT_TRUE(n) << n.error().message;
  }
  // The -wal file's size for a log that never held more than `frames` frames.
  uintmax_t wal_limit(int frames) const { return 32 + uintmax_t(frames) * uintmax_t(page_ + 24); }

  test_files::TempDir dir_;
  fs::path file_ = dir_ / "tarn.sqlite";
  db::model::Database db_;
  // Declared after the database it serves, so it stops before the connection closes.
  std::unique_ptr<db::WalCheckpointer> ckpt_;
  int64_t page_ = 4096;
};

// Where a checkpoint runs, by how the checkpointer stands: the thread below the cap, the
// committing thread at the cap, SQLite's automatic checkpoint once stopped. Where the committing
// thread checkpoints, the log never holds more than the mark plus one commit's pages. Each case
// on a file of its own, as the -wal file keeps its largest size.
TEST_F(WalCheckpointerTest, CheckpointsRunWhereTheLogSizeSays) {
  struct Case {
    const char* name;
    int wake, cap;
    bool stopped;
    bool background;  // else on the committing thread
    int mark;         // the log's bound where the committing thread checkpoints
  } cases[] = {
      {"below the cap: the thread", 40, 1'000'000, false, true, 0},
      {"at the cap: the committing thread", 40, 40, false, false, 40},
      {"stopped: SQLite's own checkpoint", 40, 1'000'000, true, false, 40},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / ("case" + std::to_string(n++) + ".sqlite");
    open(file);
    start(c.wake, c.cap);
    if (c.stopped) ckpt_->stop();
    for (int i = 0; i < 400; ++i) commit_pages(3);
    if (c.background) {
      ASSERT_EVENTUALLY(ckpt_->stats().background > 0);
      EXPECT_EQ(ckpt_->stats().inline_, 0u);
    } else {
      EXPECT_EQ(ckpt_->stats().background, 0u);
      if (!c.stopped) {
        EXPECT_GT(ckpt_->stats().inline_, 0u);
      }
      EXPECT_LE(wal_bytes(file), wal_limit(c.mark + 16));
    }
    EXPECT_EQ(ckpt_->stats().failed, 0u);
    EXPECT_EQ(db_test::query_int(db_.conn, "SELECT COUNT(*) FROM filler"), 400);
  }
}

// With the thread running, however far behind it falls, the log is reset again and again: it
// never holds more than the cap plus one commit's pages, however many commits come.
TEST_F(WalCheckpointerTest, TheLogStaysBoundedUnderManyCommits) {
  start(64, 256);
  for (int i = 0; i < 3000; ++i) commit_pages(2);
  EXPECT_LE(wal_bytes(file_), wal_limit(256 + 16));
  const auto stats = ckpt_->stats();
  EXPECT_GT(stats.background + stats.inline_, 10u);
  EXPECT_EQ(db_test::query_int(db_.conn, "SELECT COUNT(*) FROM filler"), 3000);
}

// A run of commits past the wake mark costs one round of the thread per gap, not one per commit
// (each round is two device flushes in the way of the commits' own syncs).
TEST_F(WalCheckpointerTest, RoundsAreAGapApartWhileCommitsFollowEachOther) {
  auto started = db::WalCheckpointer::start(
      db_.conn,
      {.wake_pages = 8, .cap_pages = 1'000'000, .retry_gap = std::chrono::milliseconds(50)});
  ASSERT_TRUE(started);
  ckpt_ = std::move(*started);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) commit_pages(2);
  ckpt_->stop();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const auto stats = ckpt_->stats();
  EXPECT_GT(stats.background + stats.busy, 0u);  // a first round at once (busy: a lock race)
  EXPECT_LE(stats.background + stats.busy, uint64_t(elapsed / std::chrono::milliseconds(50)) + 1)
      << "300 commits took " << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
}

// The thread ends when stopped and when its owner ends, also right after a commit woke it, and
// the writer goes on committing, with SQLite's own checkpoints, after a stop.
TEST_F(WalCheckpointerTest, TheThreadEndsOnStopAndWithItsOwner) {
  const int before = checkpoint_threads();
  for (int round = 0; round < 20; ++round) {
    start(8, 1'000'000);
    ASSERT_EVENTUALLY(checkpoint_threads() == before + 1);  // the thread names itself
    EXPECT_TRUE(ckpt_->running());
    for (int i = 0; i < 10; ++i) commit_pages(2);  // wakes the thread
    if (round % 2 == 0) {
      ckpt_->stop();
      EXPECT_FALSE(ckpt_->running());
      ckpt_->stop();  // again: nothing happens
    } else {
      ckpt_.reset();  // the destructor stops it
    }
    // Joined; the kernel may list the finished thread a moment longer.
    ASSERT_EVENTUALLY(checkpoint_threads() == before);
    commit_pages(2);
  }
  EXPECT_EQ(db_test::query_int(db_.conn, "SELECT COUNT(*) FROM filler"), 20 * 11);
  EXPECT_EQ(db_test::query_text(db_.conn, "PRAGMA integrity_check"), "ok");
}

// Nothing to checkpoint in the background for a database without a file of its own.
TEST(WalCheckpointer, RefusesADatabaseWithoutAFile) {
  auto memory = db::Connection::open(":memory:");
  ASSERT_TRUE(memory);
  auto started = db::WalCheckpointer::start(*memory);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "database has no file to checkpoint");
}

// A process killed while it commits with checkpoints running in the background leaves a file
// that opens, passes the integrity check and holds every commit it acknowledged.
TEST_F(WalCheckpointerTest, AKilledWriterLeavesADatabaseThatOpens) {
  db_ = db::model::Database();  // the child opens the file itself
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    auto db = db::model::Database::open(file_);
    if (!db) _exit(2);
    auto ckpt = db::WalCheckpointer::start(db->conn, {.wake_pages = 32, .cap_pages = 1'000'000});
    if (!ckpt) _exit(2);
    for (uint32_t i = 1;; ++i) {
      if (!db->conn.execute_cached("INSERT INTO filler VALUES (randomblob(9000))")) _exit(3);
      if (::write(acks[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  ::close(acks[1]);
  uint32_t acknowledged = 0;
  auto read_ack = [&](int timeout_ms) {
    pollfd p{acks[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    uint32_t v;
    if (::read(acks[0], &v, sizeof v) != sizeof v) return false;
    acknowledged = v;
    return true;
  };
  // Long enough for many checkpoints (a 32-page mark, 3 pages a commit).
  while (acknowledged < 1500 && read_ack(30'000)) {
  }
  ::kill(child, SIGKILL);
  while (read_ack(30'000)) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
  ASSERT_GE(acknowledged, 1500u);

  auto reopened = db::model::Database::open(file_);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(db_test::query_text(reopened->conn, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(db_test::query_int(reopened->conn, "SELECT COUNT(*) FROM filler"),
            int64_t(acknowledged));
}

}  // namespace

}  // namespace wal_checkpointer_test
