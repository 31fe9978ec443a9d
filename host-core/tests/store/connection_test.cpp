// The connection helpers: statement cache, binding and strict column reads, transactions and
// SQL function registration.
#include "db/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/time_budget.h"

#include "db_test_util.h"

using db_test::exec;
using db_test::query_int;

namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(dir.path() / "c.sqlite");
    ASSERT_TRUE(c) << c.error().message;
    conn = std::move(*c);
    exec(conn, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
  }
  test_files::TempDir dir;
  db::Connection conn;
};

TEST_F(ConnectionTest, CacheReusesStatementsAndEvictsTheLeastRecentlyUsed) {
  conn.set_cache_capacity(2);
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn.prepare_cached(sql(1));
    ASSERT_TRUE(st);
    first = st->raw();
  }
  EXPECT_EQ(conn.cached_count(), 1u);
  {
    auto st = conn.prepare_cached(sql(1));
    EXPECT_EQ(st->raw(), first);         // reused
    EXPECT_EQ(conn.cached_count(), 0u);  // checked out while in use
    // The same text while one copy is in use prepares a second copy.
    auto again = conn.prepare_cached(sql(1));
    EXPECT_NE(again->raw(), first);
  }
  EXPECT_EQ(conn.cached_count(), 2u);
  (void)conn.prepare_cached(sql(2));  // evicts one copy of SELECT 1
  (void)conn.prepare_cached(sql(3));  // evicts the other
  EXPECT_EQ(conn.cached_count(), 2u);
  // SELECT 2 was used before SELECT 3, so touching it keeps it when SELECT 4 arrives.
  (void)conn.prepare_cached(sql(2));
  (void)conn.prepare_cached(sql(4));
  int64_t idle = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    std::string text = sqlite3_sql(s);
    EXPECT_TRUE(text == sql(2) || text == sql(4)) << text;
    ++idle;
  }
  EXPECT_EQ(idle, 2);
}

TEST_F(ConnectionTest, ReturnedStatementsAreResetAndUnbound) {
  {
    auto st = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st->bind_all(int64_t{7}));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_i64(0), 7);
    // Left mid-iteration: the cache must reset it.
  }
  auto st = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(st->is_null(0));
}

TEST_F(ConnectionTest, StrictColumnReads) {
  exec(conn, "INSERT INTO t VALUES (42, 1.5, 'text', x'0102', NULL)");
  auto st = conn.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_i64(0), 42);
  EXPECT_EQ(*st->get_f64(0), 42.0);  // an integer reads as a float
  EXPECT_EQ(*st->get_f64(1), 1.5);
  EXPECT_EQ(*st->get_text(2), "text");
  EXPECT_EQ(*st->get_text("s"), "text");
  EXPECT_EQ(st->get_blob(3)->size(), 2u);
  EXPECT_EQ(*st->get_opt_i64(4), std::nullopt);
  EXPECT_EQ(*st->get_opt_text(4), std::nullopt);
  EXPECT_TRUE(*st->get_bool(0));

  struct Bad {
    Result<int64_t> r;
    const char* message;
  } bad[] = {
      {st->get_i64(2), "Invalid column type Text at index: 2, name: s"},
      {st->get_i64(1), "Invalid column type Real at index: 1, name: r"},
      {st->get_i64(4), "Invalid column type Null at index: 4, name: n"},
      {st->get_i64(9), "Invalid column index: 9"},
      {st->get_i64("nope"), "Invalid column name: nope"},
  };
  for (const Bad& b : bad) {
    ASSERT_FALSE(b.r);
    EXPECT_EQ(b.r.error().message, b.message);
  }
  auto t = st->get_text(0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Invalid column type Integer at index: 0, name: i");
}

// A row reader reads straight through and reports the first failure once, in reading order.
TEST_F(ConnectionTest, RowReaderRemembersTheFirstFailure) {
  exec(conn, "INSERT INTO t VALUES (42, 1.5, 'text', x'0102', NULL)");
  auto st = conn.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(*st->step());
  {
    db::RowReader row(*st);
    EXPECT_EQ(row.i64("i"), 42);
    EXPECT_EQ(row.text(2), "text");
    EXPECT_EQ(row.opt_text("n"), std::nullopt);
    EXPECT_EQ(row.opt_i64(4), std::nullopt);
    EXPECT_TRUE(row.boolean(0));
    EXPECT_TRUE(row.status());
  }
  db::RowReader row(*st);
  EXPECT_EQ(row.text("i"), "");      // wrong type: the default, and remembered
  EXPECT_EQ(row.i64("s"), 0);        // a later failure is not
  EXPECT_EQ(row.text("s"), "text");  // a good column still reads
  auto s = row.status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Invalid column type Integer at index: 0, name: i");
}

TEST_F(ConnectionTest, BindingKinds) {
  std::optional<std::string> none;
  std::optional<int64_t> some = 5;
  auto n = conn.execute("INSERT INTO t (i, r, s, n) VALUES (?1, ?2, ?3, ?4)", some, 2.5,
                        std::string_view("a\0b", 3), none);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto st = conn.prepare("SELECT i, r, length(CAST(s AS BLOB)), n IS NULL FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_i64(0), 5);
  EXPECT_EQ(*st->get_f64(1), 2.5);
  EXPECT_EQ(*st->get_i64(2), 3);  // embedded NUL kept
  EXPECT_EQ(*st->get_i64(3), 1);
  auto bad = conn.execute("SELECT ?1", 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid parameter index: 2");
}

TEST_F(ConnectionTest, ErrorsCarrySqliteText) {
  auto st = conn.prepare("SELECT * FROM missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no such table: missing");
  auto two = conn.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
  exec(conn, "CREATE TABLE u (k TEXT PRIMARY KEY)");
  ASSERT_TRUE(conn.execute("INSERT INTO u VALUES ('a')"));
  auto dup = conn.execute_cached("INSERT INTO u VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  EXPECT_TRUE(db::is_unique_violation(dup.error()));
  // The failed cached statement is still usable.
  EXPECT_TRUE(conn.execute_cached("INSERT INTO u VALUES (?1)", "b"));
}

TEST_F(ConnectionTest, ErrorsKeepSqliteExtendedResultCode) {
  exec(conn,
       "CREATE TABLE v (k TEXT PRIMARY KEY, u TEXT, n TEXT NOT NULL);"
       "CREATE UNIQUE INDEX v_u ON v(u);"
       "INSERT INTO v VALUES ('a', 'x', 'n')");
  struct Case {
    const char* sql;
    int sqlite_code;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO v VALUES ('b', 'x', 'n')", SQLITE_CONSTRAINT_UNIQUE, true},
      {"INSERT INTO v VALUES ('a', 'y', 'n')", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"INSERT INTO v VALUES ('c', 'z', NULL)", SQLITE_CONSTRAINT_NOTNULL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Through a prepared statement and through a batch alike.
    auto stepped = conn.execute(c.sql);
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().sqlite_code, c.sqlite_code) << stepped.error().message;
    EXPECT_EQ(db::is_unique_violation(stepped.error()), c.unique);
    // The code describes the root failure, so it survives an outer context.
    EXPECT_EQ(db::is_unique_violation(stepped.error().context("insert v")), c.unique);
    auto batch = conn.execute_batch(c.sql);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().sqlite_code, c.sqlite_code) << batch.error().message;
  }
  auto missing = conn.prepare("SELECT * FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sqlite_code, SQLITE_ERROR);
  EXPECT_FALSE(db::is_unique_violation(missing.error()));
  // A text that merely reads like a constraint failure is not one.
  EXPECT_FALSE(db::is_unique_violation(err("UNIQUE constraint failed: v.u")));
}

TEST_F(ConnectionTest, TransactionsCommitOrRollBack) {
  {
    auto tx = conn.transaction();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn.in_transaction());
    exec(conn, "INSERT INTO t (i) VALUES (1)");
  }  // abandoned: rolled back
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = conn.transaction();
    exec(conn, "INSERT INTO t (i) VALUES (1)");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1);
  auto tx = conn.transaction();
  auto nested = conn.transaction();
  EXPECT_FALSE(nested);  // SQLite has no nested BEGIN
}

int g_calls = 0;
void twice(sqlite3_context* ctx, int, sqlite3_value** v) {
  ++g_calls;
  sqlite3_result_int64(ctx, 2 * sqlite3_value_int64(v[0]));
}

TEST_F(ConnectionTest, FunctionsAreRegisteredOnceAndKeepTheCache) {
  ASSERT_TRUE(conn.ensure_function("twice", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, twice));
  sqlite3_stmt* raw = nullptr;
  {
    auto st = conn.prepare_cached("SELECT twice(21)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_i64(0), 42);
    raw = st->raw();
  }
  // A second registration is a no-op, so the cached statement survives (re-registering a
  // function would expire it).
  ASSERT_TRUE(conn.ensure_function("twice", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, twice));
  auto st = conn.prepare_cached("SELECT twice(21)");
  EXPECT_EQ(st->raw(), raw);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_i64(0), 42);
  EXPECT_EQ(sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

TEST_F(ConnectionTest, StatementsMayOutliveAClose) {
  auto st = conn.prepare_cached("SELECT 1");
  ASSERT_TRUE(st);
  conn.close();
  EXPECT_FALSE(conn.is_open());
  // Destroying the statement after the close must not touch freed memory.
}

}  // namespace

TEST_F(ConnectionTest, StatementsOutDuringAFlushComeBackToTheCache) {
  conn.set_cache_capacity(4);
  {
    auto held = conn.prepare_cached("SELECT 7");
    ASSERT_TRUE(held);
    (void)conn.prepare_cached("SELECT 8");
    EXPECT_EQ(conn.cached_count(), 1u);
    conn.flush_cache();
    EXPECT_EQ(conn.cached_count(), 0u);
    ASSERT_TRUE(held->step().value_or(false));
    EXPECT_EQ(held->column_int64(0), 7);
  }
  EXPECT_EQ(conn.cached_count(), 1u);  // the held one, taken back after the flush
  for (int round = 0; round < 50; ++round) {
    auto a = conn.prepare_cached("SELECT 7");
    auto b = conn.prepare_cached("SELECT 7");  // a second copy while the first is out
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->step().value_or(false) && b->step().value_or(false));
    EXPECT_EQ(a->column_int64(0) + b->column_int64(0), 14);
  }
  EXPECT_EQ(conn.cached_count(), 2u);  // the two copies, reused every round
  conn.set_cache_capacity(1);
  EXPECT_EQ(conn.cached_count(), 1u);
}

namespace {

// A statement that would run for minutes: the budget cuts it off, says so, and leaves the
// connection as it was once it is gone.
TEST_F(ConnectionTest, TimeBudgetCutsALongStatementOffAndThenLeavesTheConnectionAlone) {
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
      "SELECT COUNT(*) FROM n";
  {
    db::TimeBudget budget(conn, std::chrono::milliseconds(20));
    auto cut = conn.query_i64(endless);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(budget.spent());
    EXPECT_EQ(cut.error().sqlite_code, SQLITE_INTERRUPT);
  }
  {
    db::TimeBudget budget(conn, std::chrono::seconds(60));
    auto done = conn.query_i64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 10000) SELECT COUNT(*) FROM n");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, 10000);
    EXPECT_FALSE(budget.spent());
  }
  auto after = conn.query_i64("SELECT 7");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, 7);
}

}  // namespace
