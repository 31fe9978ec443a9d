// The database log forced before a request's answer: a commit owes the log to its thread's
// scope, the scope's end forces it, and the log as forced holds every acknowledged commit: a
// copy of the data root as a power loss would leave it (the log as it was when last forced)
// opens with them.
#include "db/log_force.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_faults.h"
#include "common/wait.h"
#include "db/wal_checkpointer.h"
#include "db_test_util.h"
#include "platform/owed_forces.h"

namespace log_force_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FileOp;

class LogForceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = db_test::open_db(file);
    ASSERT_TRUE(db.log_force);
    durable_wal = read_or_empty(wal());
    log.on_step = [this](FileOp op, const fs::path& path) {
      // What a force of the log makes durable is what the file holds when it is asked for.
      if (op == FileOp::kSync && path == wal()) durable_wal = read_or_empty(wal());
    };
  }

  static std::string read_or_empty(const fs::path& p) {
    return fs::exists(p) ? test_files::read(p) : std::string();
  }
  fs::path wal() const { return fs::path(file.string() + "-wal"); }

  // One request: `work` inside a force scope, ended as the request's method says.
  void request(const std::function<void()>& work,
               platform::OwedForces forces = platform::OwedForces::kAll) {
    platform::ForceScope scope;
    work();
    ASSERT_TRUE(scope.end(forces));
  }

  // The data root as a power loss now would leave it: the main file as it is (only a
  // checkpoint writes it, and a checkpoint forces it) and the log as it was last forced.
  db::model::Database after_power_loss() {
    const fs::path root = image.path() / std::to_string(++images);
    fs::create_directories(root);
    fs::copy_file(file, root / "tarn.sqlite");
    test_files::write(root / "tarn.sqlite-wal", durable_wal);
    return db_test::open_db(root / "tarn.sqlite");
  }

  test_files::TempDir dir;
  test_files::TempDir image{"velt-power-loss"};
  fs::path file = dir / "tarn.sqlite";
  test_files::StepLog log;
  db::model::Database db;
  std::string durable_wal;
  int images = 0;
};

TEST_F(LogForceTest, ACommitOwesTheLogAndAReadOrNoCommitDoesNot) {
  request([&] { EXPECT_TRUE(db.kv_get("app", "x")); });
  EXPECT_FALSE(log.has(FileOp::kSync, wal()));
  EXPECT_EQ(db.log_force->forces(), 0u);
  request([&] { ASSERT_TRUE(db.kv_set("app", "theme", json("dark"))); });
  EXPECT_TRUE(log.has(FileOp::kSync, wal()));
  EXPECT_EQ(db.log_force->forces(), 1u);
  // The folder that holds the log is forced with its first force, not again.
  EXPECT_TRUE(log.has(FileOp::kSyncFolder, dir.path()));
  log.clear();
  request([&] { ASSERT_TRUE(db.kv_set("app", "theme", json("light"))); });
  EXPECT_TRUE(log.has(FileOp::kSync, wal()));
  EXPECT_FALSE(log.has(FileOp::kSyncFolder, dir.path()));
  // Outside a request nothing is owed: the host's own background writes stay as they were.
  log.clear();
  ASSERT_TRUE(db.kv_set("app", "background", json(1)));
  EXPECT_TRUE(log.steps().empty());
}

// A request that forced the log itself after its commits is not forced again at its end; a
// commit after that force owes the log anew.
TEST_F(LogForceTest, ARequestThatForcedTheLogItselfPaysNoSecondRound) {
  request([&] { ASSERT_TRUE(db.kv_set("app", "warm", json(1))); });  // the folder's first force
  const uint64_t before = db.log_force->forces();
  request([&] {
    ASSERT_TRUE(db.kv_set("app", "theme", json("dark")));
    ASSERT_TRUE(db.force_log());
  });
  EXPECT_EQ(db.log_force->forces(), before + 1);
  request([&] {
    ASSERT_TRUE(db.kv_set("app", "theme", json("light")));
    ASSERT_TRUE(db.force_log());
    ASSERT_TRUE(db.kv_set("app", "after", json(2)));
  });
  EXPECT_EQ(db.log_force->forces(), before + 3);
  auto after = after_power_loss();
  auto kept = after.kv_get("app", "after");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, json(2));
}

TEST_F(LogForceTest, EveryAcknowledgedCommitSurvivesAPowerLossAfterItsAnswer) {
  std::vector<std::pair<std::string, json>> acknowledged;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    const json value = {{"n", i}, {"pad", std::string(1500 * (i % 4), 'x')}};
    request([&] {
      ASSERT_TRUE(db.kv_set("app", key, value));
      if (i % 3 == 2) {
        ASSERT_TRUE(db.kv_delete("app", "k" + std::to_string(i - 1)));
      }
    });
    acknowledged.emplace_back(key, value);
    if (i % 3 == 2) acknowledged[i - 1].second = nullptr;  // deleted: must stay deleted
    auto after = after_power_loss();
    for (const auto& [k, v] : acknowledged) {
      auto got = after.kv_get("app", k);
      ASSERT_TRUE(got) << got.error().message;
      if (v.is_null()) {
        EXPECT_FALSE(*got) << k << " came back after answer " << i;
      } else {
        ASSERT_TRUE(*got) << k << " lost after answer " << i;
        EXPECT_EQ(**got, v);
      }
    }
  }
}

// The same workload without the log's force (a request whose writes may be lost) loses its
// commits to the power loss: what the test above catches.
TEST_F(LogForceTest, WithoutTheForceThePowerLossTakesTheCommit) {
  request([&] { ASSERT_TRUE(db.kv_set("app", "theme", json("dark"))); },
          platform::OwedForces::kFoldersOnly);
  EXPECT_FALSE(log.has(FileOp::kSync, wal()));
  auto after = after_power_loss();
  auto got = after.kv_get("app", "theme");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // A later request that forces the log forces the earlier commit with its own.
  request([&] { ASSERT_TRUE(db.kv_set("app", "other", json(1))); });
  auto later = after_power_loss();
  EXPECT_TRUE(*later.kv_get("app", "theme"));
}

// A commit that no request forced is forced by the checkpointer's thread within its window.
TEST_F(LogForceTest, TheCheckpointerForcesAnUnforcedCommitWithinItsWindow) {
  auto checkpoints = db::WalCheckpointer::start(
      db.conn, {}, {.log = db.log_force, .window = std::chrono::milliseconds(50)});
  ASSERT_TRUE(checkpoints) << checkpoints.error().message;
  request([&] { ASSERT_TRUE(db.kv_set("app", "usage", json(1))); },
          platform::OwedForces::kFoldersOnly);
  ASSERT_EVENTUALLY(log.has(FileOp::kSync, wal()));
  (*checkpoints)->stop();
  auto after = after_power_loss();
  EXPECT_TRUE(*after.kv_get("app", "usage"));
}

// A force that began before a commit returned does not cover it; the commit's own force runs
// beside it at once instead of waiting for it to end (two device rounds in a row).
TEST_F(LogForceTest, AForceBegunBeforeACommitDoesNotHoldUpTheCommitsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  int rounds = 0;
  log.on_step = [&](FileOp op, const fs::path& path) {
    if (op != FileOp::kSync || path != wal()) return;
    std::unique_lock held(mu);
    if (++rounds != 1) return;
    entered = true;
    cv.notify_all();
    cv.wait(held, [&] { return released; });
  };
  ASSERT_TRUE(db.kv_set("app", "first", json(1)));
  std::thread earlier([&] { EXPECT_TRUE(db.log_force->force()); });
  {
    std::unique_lock held(mu);
    cv.wait(held, [&] { return entered; });
  }
  ASSERT_TRUE(db.kv_set("app", "second", json(2)));
  ASSERT_TRUE(db.log_force->force());
  EXPECT_EQ(db.log_force->forces(), 1u);  // the earlier round is still held
  {
    std::lock_guard held(mu);
    released = true;
  }
  cv.notify_all();
  earlier.join();
  EXPECT_EQ(db.log_force->forces(), 2u);
}

TEST_F(LogForceTest, AFailedForceSaysSoWithItsCause) {
  log.on_step = nullptr;
  test_files::FileFaults faults;
  faults.fail(FileOp::kSync, EIO, "-wal");
  platform::ForceScope scope;
  ASSERT_TRUE(db.kv_set("app", "theme", json("dark")));
  auto ended = scope.end();
  ASSERT_FALSE(ended);
  EXPECT_EQ(shown_text(ended.error()),
            "force database log " + wal().string() + ": Input/output error (os error 5)");
}

}  // namespace

}  // namespace log_force_test
