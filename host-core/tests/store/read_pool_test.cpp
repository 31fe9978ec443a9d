// The read-only connections of the database: snapshots, refusal of writes, the search function,
// and how many connections stay open.
#include "db/read_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "db/model.h"
#include "db_test_util.h"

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
  EXPECT_EQ(rows(lease->conn()), 1);
  ASSERT_TRUE(db_.conn.execute_batch("INSERT INTO probe VALUES ('beta');"));
  EXPECT_EQ(rows(lease->conn()), 1);  // the snapshot of the lease's first read
  auto write = lease->conn().execute("INSERT INTO probe VALUES ('gamma')");
  ASSERT_FALSE(write);
  // The search function is there, as on the writer.
  EXPECT_EQ(*lease->conn().query_i64("SELECT tarn_search_contains('ALPHA beta', 'alpha b')"), 1);

  auto next = db_.readers->lease();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(rows(next->conn()), 2);  // a new lease sees every commit made before it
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
