// The read-only connections of the database: snapshots, refusal of writes, the search function,
// and how many connections stay open.
#include "db/read_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/model.h"
#include "db/time_budget.h"
#include "common/endless_statement.h"
#include "db_test_util.h"
#include "runtime/cancel.h"

namespace {

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.readers);
    ASSERT_TRUE(db_.conn.execute_batch("CREATE TABLE IF NOT EXISTS probe (v TEXT);"
                                       "INSERT INTO probe VALUES ('Alpha');"));
  }
  int64_t rows(db::Connection& conn) { return *conn.query_i64("SELECT COUNT(*) FROM probe"); }

  test_files::TempDir dir;
  db::model::Database db_;
};

TEST_F(ReadPoolTest, ALeaseReadsOneSnapshotAndNeverWrites) {
  auto lease = db_.readers->lease();
  ASSERT_TRUE(lease) << lease.error().message;
  // A commit made after the lease was taken, before its first statement, is not seen: the
  // snapshot is the database as it was when the lease was taken.
  ASSERT_TRUE(db_.conn.execute_batch("INSERT INTO probe VALUES ('late');"));
  EXPECT_EQ(rows(lease->conn()), 1);
  ASSERT_TRUE(db_.conn.execute_batch("INSERT INTO probe VALUES ('beta');"));
  EXPECT_EQ(rows(lease->conn()), 1);
  auto write = lease->conn().execute("INSERT INTO probe VALUES ('gamma')");
  ASSERT_FALSE(write);
  // The search function is there, as on the writer.
  EXPECT_EQ(*lease->conn().query_i64("SELECT tarn_search_contains('ALPHA beta', 'alpha b')"), 1);

  auto next = db_.readers->lease();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(rows(next->conn()), 3);  // a new lease sees every commit made before it
}

// A lease stops where its request gives up: cancelled while a statement runs (the cancel comes
// from inside the statement, so it is surely running), or past the deadline; a limit set inside
// the lease and lifted again keeps that watch; a lease outside any request is never stopped.
TEST_F(ReadPoolTest, ALeaseStopsWhenItsRequestIsCancelledOrPastItsDeadline) {
  struct Case {
    std::string name;
    bool cancel_inside;
    std::optional<std::chrono::milliseconds> deadline;
    bool inner_limit;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, std::nullopt, false},
      {"past its deadline", false, std::chrono::milliseconds(50), false},
      {"cancelled after an inner limit ended", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = runtime::RequestCtx::make(
        c.deadline ? std::optional<runtime::TimePoint>(runtime::Clock::now() + *c.deadline)
                   : std::nullopt);
    auto lease = db_.readers->lease(ctx);
    ASSERT_TRUE(lease) << lease.error().message;
    db::Connection& conn = lease->conn();
    if (c.inner_limit) {
      db::TimeBudget inner(conn, std::chrono::minutes(5));
      EXPECT_EQ(rows(conn), 1);
    }
    static runtime::RequestCtx* to_cancel = nullptr;
    to_cancel = c.cancel_inside ? ctx.get() : nullptr;
    ASSERT_TRUE(conn.ensure_function(
        "cancel_request", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* f, int, sqlite3_value**) {
          if (to_cancel != nullptr) to_cancel->cancel();
          sqlite3_result_int(f, 1);
        }));
    test_db::Guard guard(conn);
    auto cut = conn.query_i64(std::string(test_db::kEndless) + " WHERE cancel_request() = 1");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().sqlite_code, SQLITE_INTERRUPT);
    EXPECT_TRUE(lease->stopped());
    EXPECT_FALSE(guard.fired());
    EXPECT_TRUE(ctx->done());
  }
  // Outside any request: nothing to stop it.
  auto free_lease = db_.readers->lease(nullptr);
  ASSERT_TRUE(free_lease);
  EXPECT_EQ(*free_lease->conn().query_i64(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "SELECT COUNT(*) FROM n"),
            100000);
  EXPECT_FALSE(free_lease->stopped());
}

TEST_F(ReadPoolTest, LeasesNeverWaitAndAtMostFourConnectionsStayOpen) {
  std::vector<db::ReadLease> held;
  for (int i = 0; i < 6; ++i) {
    auto lease = db_.readers->lease();
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(rows(lease->conn()), 1);
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(db_.readers->idle_count(), 0u);
  held.clear();
  EXPECT_EQ(db_.readers->idle_count(), db::ReadPool::kMaxIdle);
  // A lease outlives the database that made its pool.
  std::optional<db::ReadLease> kept;
  {
    auto lease = db_.readers->lease();
    ASSERT_TRUE(lease);
    kept.emplace(std::move(*lease));
  }
  db_ = db::model::Database();
  EXPECT_EQ(rows(kept->conn()), 1);
}

}  // namespace
