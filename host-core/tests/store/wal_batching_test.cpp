// The log-batching VFS on real database files: a commit's log goes to the file in one write call
// and is there when the commit returns; a reader on another connection never sees part of a
// transaction; a writer killed at any moment leaves a database that passes the integrity check
// with every acknowledged commit; a failed write fails the commit instead of vanishing.
#include "db/wal_batching.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "db/wal_checkpointer.h"
#include "db/write_ahead.h"
#include "db_test_util.h"

namespace fs = std::filesystem;
using db_test::exec;
using db_test::query_int;
using db_test::query_text;

namespace {

constexpr int kRowsPerTx = 6;

// Write system calls made by this process so far.
int64_t write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

uintmax_t wal_bytes(const fs::path& file) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(file.string() + "-wal", ec);
  return ec ? 0 : n;
}

// Opens through the batching VFS (or the default one), as the host opens its database.
Result<db::Connection> open_conn(const fs::path& file, bool batching = true) {
  fs::path name = file;
  if (batching) {
    auto uri = db::wal_batching_uri(file);
    if (!uri) return fail(std::move(uri.error()));
    name = *uri;
  }
  auto c = db::Connection::open(name);
  if (!c) return c;
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                  "PRAGMA busy_timeout = 10000"}) {
    if (auto s = c->execute_batch(pragma); !s) return fail(std::move(s.error()));
  }
  return c;
}

void create_tables(db::Connection& c) {
  exec(c,
       "CREATE TABLE IF NOT EXISTS t (tx INTEGER NOT NULL, n INTEGER NOT NULL, body BLOB, "
       "PRIMARY KEY (tx, n));"
       "CREATE TABLE IF NOT EXISTS totals (tx INTEGER PRIMARY KEY, rows INTEGER NOT NULL);"
       "CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(text, tokenize = 'trigram');");
}

std::string words(int tx) {
  std::string out;
  for (int i = 0; out.size() < 4096; ++i) out += "w" + std::to_string(tx * 7919 + i * 31) + ' ';
  return out;
}

// One transaction `tx`: kRowsPerTx rows of `body_bytes` each, its total and its full-text
// entry; written ahead before the commit when asked. Returns false on any failure.
bool write_tx(db::Connection& c, int tx, int64_t body_bytes, bool ahead) {
  auto t = c.transaction();
  if (!t) return false;
  for (int n = 0; n < kRowsPerTx; ++n) {
    if (!c.execute_cached("INSERT INTO t (tx, n, body) VALUES (?1, ?2, randomblob(?3))",
                          int64_t{tx}, int64_t{n}, body_bytes)) {
      return false;
    }
  }
  if (!c.execute_cached("INSERT INTO words (rowid, text) VALUES (?1, ?2)", int64_t{tx}, words(tx)))
    return false;
  if (ahead && !db::write_ahead(c)) return false;
  if (!c.execute_cached("INSERT INTO totals (tx, rows) VALUES (?1, ?2)", int64_t{tx},
                        int64_t{kRowsPerTx})) {
    return false;
  }
  return static_cast<bool>(t->commit());
}

// Every transaction is whole: as many rows as its total says, and each total has its rows and
// its full-text entry.
void expect_whole(db::Connection& c) {
  EXPECT_EQ(query_int(c,
                      "SELECT COUNT(*) FROM (SELECT tx, COUNT(*) AS k FROM t GROUP BY tx) g "
                      "LEFT JOIN totals USING (tx) WHERE totals.rows IS NOT g.k"),
            0);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM totals WHERE tx NOT IN (SELECT rowid FROM words)"),
            0);
}

TEST(WalBatchingTest, ACommitWritesItsLogInOneCallAndItIsThereWhenItReturns) {
  test_files::TempDir dir;
  struct Case {
    const char* name;
    bool batching;
    bool ahead;
    int64_t body;  // bytes per row: kRowsPerTx rows, so tens of pages with the large ones
  };
  const Case cases[] = {
      {"default VFS, large transaction", false, false, 9000},
      {"batching, large transaction", true, false, 9000},
      {"batching, written ahead", true, true, 9000},
      {"batching, small transaction", true, false, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir / (std::string(k.name).substr(0, 8) + std::to_string(k.body) +
                                 (k.ahead ? "a" : "") + ".sqlite");
    auto c = open_conn(file, k.batching);
    ASSERT_TRUE(c) << c.error().message;
    create_tables(*c);
    auto reader = open_conn(file, k.batching);
    ASSERT_TRUE(reader) << reader.error().message;
    for (int tx = 1; tx <= 3; ++tx) {
      const uintmax_t before = wal_bytes(file);
      const int64_t calls = write_calls();
      ASSERT_TRUE(write_tx(*c, tx, k.body, k.ahead));
      const int64_t made = write_calls() - calls;
      const uintmax_t frames = (wal_bytes(file) - before) / 4120;
      // Present in the file and visible to another connection once the commit returned.
      EXPECT_GE(frames, 1u);
      EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t WHERE tx = " + std::to_string(tx)),
                kRowsPerTx);
      if (!k.batching) {
        EXPECT_GE(made, int64_t(2 * frames)) << "two calls a frame without the batching";
      } else if (k.ahead) {
        EXPECT_LE(made, 2) << "one call ahead, one for the commit frame";
      } else {
        EXPECT_EQ(made, frames * 4120 < 124 * 1024 ? 1 : 2) << frames << " frames";
      }
    }
    expect_whole(*reader);
    EXPECT_EQ(query_text(*reader, "PRAGMA integrity_check"), "ok");
  }
}

// A reader on a second connection, reading all the time while the writer commits (with pages
// written ahead, with cache spills, across log restarts by background checkpoints), only ever
// sees whole transactions.
TEST(WalBatchingTest, AReaderNeverSeesPartOfATransaction) {
  test_files::TempDir dir;
  const fs::path file = dir / "r.sqlite";
  auto writer = open_conn(file);
  ASSERT_TRUE(writer) << writer.error().message;
  create_tables(*writer);
  // A small cache makes large transactions spill pages to the log before their commit.
  exec(*writer, "PRAGMA cache_size = 20");
  auto started = db::WalCheckpointer::start(*writer, {.wake_pages = 200, .cap_pages = 2000});
  ASSERT_TRUE(started) << started.error().message;
  std::unique_ptr<db::WalCheckpointer> ckpt = std::move(*started);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0}, seen_max{0};
  std::thread reader([&] {
    auto r = open_conn(file);
    if (!r) {
      bad = 1000;
      return;
    }
    while (!done.load()) {
      auto st = r->prepare_cached(
          "SELECT (SELECT COUNT(*) FROM t), (SELECT COALESCE(SUM(rows), 0) FROM totals), "
          "(SELECT COUNT(*) FROM words), (SELECT COUNT(*) FROM totals)");
      if (!st) {
        ++bad;
        continue;
      }
      auto row = st->step();
      if (!row || !*row) {
        ++bad;
        continue;
      }
      const int64_t rows = *st->get_i64(0), total = *st->get_i64(1), texts = *st->get_i64(2),
                    txs = *st->get_i64(3);
      if (rows != total || texts != txs) ++bad;
      seen_max = std::max<int>(seen_max.load(), static_cast<int>(txs));
      ++reads;
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, reader};
  for (int tx = 1; tx <= 120; ++tx) {
    const int64_t body = tx % 3 == 0 ? 40000 : 900;  // every third one spills
    ASSERT_TRUE(write_tx(*writer, tx, body, tx % 2 == 0)) << tx;
  }
  ASSERT_EVENTUALLY(seen_max.load() == 120);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ckpt->stop();
  expect_whole(*writer);
  EXPECT_EQ(query_text(*writer, "PRAGMA integrity_check"), "ok");
}

// A forked writer acknowledges each commit after it returned and is killed with SIGKILL: in the
// middle of a stream of commits, or while holding a transaction whose frames are partly or wholly
// gathered, written ahead, or spilled. The database it leaves opens, passes the integrity check,
// holds every acknowledged transaction whole and nothing of an unfinished one.
TEST(WalBatchingTest, AKilledWriterLeavesEveryAcknowledgedCommit) {
  struct Case {
    const char* name;
    int acks_before_kill;  // kill after this many acknowledgements
    bool hold_open;        // then begin a transaction, fill it and wait to be killed
    int64_t held_body;     // bytes per row of the held transaction
    bool held_ahead;       // write the held transaction ahead
  };
  const Case cases[] = {
      {"during a stream of commits", 25, false, 0, false},
      {"holding gathered frames", 10, true, 3000, false},
      {"holding frames written ahead", 10, true, 3000, true},
      {"holding more than the batch limit", 10, true, 400000, false},
  };
  test_files::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir / (std::to_string(&k - cases) + ".sqlite");
    {
      auto c = open_conn(file);
      ASSERT_TRUE(c) << c.error().message;
      create_tables(*c);
    }
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      auto c = open_conn(file);
      if (!c) _exit(2);
      (void)c->execute_batch("PRAGMA cache_size = 50");
      for (int tx = 1;; ++tx) {
        if (k.hold_open && tx > k.acks_before_kill) {
          auto t = c->transaction();
          if (!t) _exit(3);
          for (int n = 0; n < kRowsPerTx; ++n) {
            if (!c->execute_cached("INSERT INTO t (tx, n, body) VALUES (?1, ?2, randomblob(?3))",
                                   int64_t{tx}, int64_t{n}, k.held_body)) {
              _exit(4);
            }
          }
          if (k.held_ahead && !db::write_ahead(*c)) _exit(5);
          const int32_t mark = -1;  // "holding"
          if (::write(acks[1], &mark, sizeof mark) != sizeof mark) _exit(6);
          for (;;) ::pause();
        }
        if (!write_tx(*c, tx, tx % 4 == 0 ? 20000 : 700, tx % 2 == 0)) _exit(7);
        const int32_t ack = tx;
        if (::write(acks[1], &ack, sizeof ack) != sizeof ack) _exit(8);
      }
    }
    ::close(acks[1]);
    int32_t acked = 0;
    for (;;) {
      int32_t v = 0;
      ASSERT_EQ(::read(acks[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
      if (v < 0) break;  // the child holds its transaction open
      acked = v;
      if (!k.hold_open && acked >= k.acks_before_kill) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Acknowledgements the child wrote before it died also count.
    for (int32_t v = 0; ::read(acks[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);) {
      if (v > acked) acked = v;
    }
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

    auto c = open_conn(file);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(query_text(*c, "PRAGMA integrity_check"), "ok");
    expect_whole(*c);
    const int64_t present = query_int(*c, "SELECT COUNT(*) FROM totals");
    EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM totals WHERE tx <= " + std::to_string(acked)),
              acked)
        << "every acknowledged commit";
    if (k.hold_open) {
      EXPECT_EQ(present, acked) << "nothing of the transaction held open";
      EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM t WHERE tx > " + std::to_string(acked)), 0);
    } else {
      EXPECT_LE(present, acked + 1) << "at most the commit in flight besides";
    }
  }
}

// A write of the log that fails (here: the file may not grow) fails the commit, in a process of
// its own so the size limit binds nothing else; the database then holds no trace of it.
TEST(WalBatchingTest, AFailedLogWriteFailsTheCommit) {
  struct Case {
    const char* name;
    bool ahead;
  };
  const Case cases[] = {{"at the commit", false}, {"when written ahead", true}};
  test_files::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir / (std::string(k.ahead ? "ahead" : "commit") + ".sqlite");
    {
      auto c = open_conn(file);
      ASSERT_TRUE(c) << c.error().message;
      create_tables(*c);
      ASSERT_TRUE(write_tx(*c, 1, 100, false));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      auto c = open_conn(file);
      if (!c) _exit(2);
      (void)c->execute_batch("PRAGMA wal_autocheckpoint = 0");
      // Room for a few more frames of the log, not for the transaction's.
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = wal_bytes(file) + 3 * 4120;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      if (write_tx(*c, 2, 30000, k.ahead)) _exit(4);  // reported as done: the fault
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto c = open_conn(file);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(query_text(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM totals"), 1);
    EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM t WHERE tx = 2"), 0);
    expect_whole(*c);
  }
}

// The file is opened by URI; characters that are URI syntax still name the file itself.
TEST(WalBatchingTest, OpensTheNamedFileWhateverItsCharacters) {
  test_files::TempDir dir;
  for (const char* folder : {"plain", "a ?b=c#d%41e", "%3F"}) {
    SCOPED_TRACE(folder);
    const fs::path file = dir / folder / "x.sqlite";
    fs::create_directories(file.parent_path());
    auto c = open_conn(file);
    ASSERT_TRUE(c) << c.error().message;
    create_tables(*c);
    ASSERT_TRUE(write_tx(*c, 1, 10, false));
    EXPECT_EQ(fs::path(sqlite3_db_filename(c->handle(), "main")), file);
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / folder), fs::directory_iterator()), 3)
        << "the file, its log and its shared memory, nothing else";
  }
}

TEST(WalBatchingTest, FlushIsANoOpOutsideTheBatchingVfs) {
  test_files::TempDir dir;
  auto plain = open_conn(dir / "p.sqlite", /*batching=*/false);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(db::flush_wal_writes(*plain));
  db::Connection closed;
  EXPECT_FALSE(db::flush_wal_writes(closed));
}

}  // namespace
