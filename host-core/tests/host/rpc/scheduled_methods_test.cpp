// What the end-to-end tests of the scheduled methods cannot reach over stdin: a run whose record
// cannot be written (a trigger on the real database refuses it) must not leave behind the session
// made for it, and must not take away a session it reused.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/method_calls.h"
#include "sessions/rows.h"

namespace scheduled_methods_test {

namespace {

using nlohmann::json;

class ScheduledMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(data_.path())); }
  void TearDown() override { close(); }

  void refuse_runs() {
    auto st = state_->lock();
    ASSERT_TRUE(
        st->db.conn.execute_batch("CREATE TEMP TRIGGER refuse_runs BEFORE INSERT ON task_runs "
                                  "BEGIN SELECT RAISE(ABORT, 'runs refused'); END"));
  }
  int64_t sessions() {
    auto st = state_->lock();
    auto n = sessions::session_count(st->db);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  test_files::TempDir data_;
};

TEST_F(ScheduledMethods, AFailedRunBeginRemovesTheSessionMadeForIt) {
  const json task = ok("scheduled.create", {{"prompt", "p"}})["task"];
  refuse_runs();
  const int64_t before = sessions();
  EXPECT_EQ(error("scheduled.run", {{"id", task["id"]}}),
            (json{{"code", 1000}, {"errorCode", "INTERNAL"}, {"message", "runs refused"}}));
  EXPECT_EQ(sessions(), before);
}

TEST_F(ScheduledMethods, AFailedRunBeginKeepsAReusedSession) {
  const json task = ok("scheduled.create", {{"prompt", "p"}, {"sessionMode", "reuse"}})["task"];
  const json first = ok("scheduled.run", {{"id", task["id"]}});
  ok("scheduled.finishRun", {{"runId", first["runId"]}});
  refuse_runs();
  EXPECT_EQ(error("scheduled.run", {{"id", task["id"]}})["message"], "runs refused");
  auto st = state_->lock();
  auto kept = sessions::session_summary(st->db, first["sessionId"].get<std::string>());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

}  // namespace

}  // namespace scheduled_methods_test
