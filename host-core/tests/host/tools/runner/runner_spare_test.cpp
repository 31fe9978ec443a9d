// The spare runner against real children: this test binary started as
// "/proc/self/exe --internal-tool-runner", waiting for its frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/procs.h"
#include "common/wait.h"
#include "platform/fd.h"
#include "runtime/io.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_config.h"
#include "tools/runner/runner_spare.h"
#include "sh_runner_config.h"

namespace {

using tools::StartedRunner;

// Live children of this process (zombies left out).
std::vector<pid_t> live_children() {
  const pid_t self = ::getpid();
  return test_procs::live_processes([self](const test_procs::ProcStat& st) {
    return st.ppid == self;
  });
}

using test_runner::sh;

class RunnerSpare : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_sigpipe();  // as the host does: a dead spare's pipe must not end the test
    // A spare the keeper was starting as the previous test turned spares off is killed as soon
    // as it has started; it may still be there for a moment.
    ASSERT_EVENTUALLY(live_children().empty());
  }
  void TearDown() override {
    tools::enable_runner_spare(false);
    EXPECT_EVENTUALLY(live_children().empty());
  }

  // The one waiting spare's pid, once it has started and waits to be taken.
  pid_t wait_for_spare() {
    pid_t pid = 0;
    EXPECT_EVENTUALLY([&] {
      if (!tools::runner_spare_waiting()) return false;
      auto kids = live_children();
      if (kids.size() != 1) return false;
      pid = kids.front();
      return true;
    }());
    return pid;
  }

  // Runs the command to its end: stdout and the shell's exit code.
  std::pair<std::string, int> run(StartedRunner& r) {
    auto out = runtime::read_to_end(r.stdout_pipe.get());
    auto st = r.child.wait();
    EXPECT_TRUE(st.has_value());
    return {out.value_or("?"), st ? st->shell_code() : -1};
  }
};

TEST_F(RunnerSpare, OffMeansNoSpareAndNoChild) {
  EXPECT_FALSE(tools::take_runner_spare().has_value());
  auto r = tools::start_tool_runner(sh("echo plain"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(run(*r), std::make_pair(std::string("plain\n"), 0));
  EXPECT_TRUE(live_children().empty());
}

TEST_F(RunnerSpare, ACallTakesTheWaitingSpareAndTheNextOneStarts) {
  tools::enable_runner_spare(true);
  const pid_t first = wait_for_spare();
  ASSERT_GT(first, 0);
  EXPECT_EQ(::getpgid(first), first);  // a spare leads its own group, as any runner

  auto r = tools::start_tool_runner(sh("echo from-spare; exit 4"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->child.pid(), first);
  EXPECT_EQ(r->ownership.pgid, first);
  EXPECT_EQ(run(*r), std::make_pair(std::string("from-spare\n"), 4));

  const pid_t second = wait_for_spare();
  EXPECT_NE(second, first);
  auto again = tools::start_tool_runner(sh("echo again"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->child.pid(), second);
  EXPECT_EQ(run(*again).first, "again\n");
}

TEST_F(RunnerSpare, TheNextSpareStartsOnlyOnceTheCallsCommandHasEnded) {
  test_files::TempDir dir;
  const std::string fifo = (dir.path() / "go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tools::enable_runner_spare(true);
  const pid_t first = wait_for_spare();
  ASSERT_GT(first, 0);

  // The command says it runs, then waits for a line on the FIFO.
  auto r = tools::start_tool_runner(sh("echo started; read line < '" + fifo + "'; echo done"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->child.pid(), first);
  char started[8];
  auto got = runtime::read_full(r->stdout_pipe.get(), started, sizeof started);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(std::string(started, *got), "started\n");
  // While the command runs, no other runner is loading beside it.
  EXPECT_FALSE(tools::runner_spare_waiting());
  EXPECT_EQ(live_children(), std::vector<pid_t>{first});

  int w = -1;
  ASSERT_EVENTUALLY((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
  ASSERT_EQ(::write(w, "go\n", 3), 3);
  ::close(w);
  EXPECT_EQ(run(*r), std::make_pair(std::string("done\n"), 0));

  const pid_t second = wait_for_spare();
  EXPECT_NE(second, first);
}

TEST_F(RunnerSpare, ADeadSpareIsReapedAndTheCallStartsItsOwnRunner) {
  tools::enable_runner_spare(true);
  const pid_t spare = wait_for_spare();
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGKILL), 0);
  EXPECT_EVENTUALLY([&] {
    test_procs::ProcStat st;
    return !test_procs::read_stat(spare, st) || st.state == 'Z';
  }());

  auto r = tools::start_tool_runner(sh("echo fresh"));
  ASSERT_TRUE(r.has_value()) << r.error().code << ": " << r.error().message;
  EXPECT_NE(r->child.pid(), spare);
  EXPECT_EQ(run(*r), std::make_pair(std::string("fresh\n"), 0));
  test_procs::ProcStat st;
  EXPECT_FALSE(test_procs::read_stat(spare, st));  // reaped, not left a zombie
}

TEST_F(RunnerSpare, DisablingKillsTheWaitingSpare) {
  tools::enable_runner_spare(true);
  const pid_t spare = wait_for_spare();
  ASSERT_GT(spare, 0);
  tools::enable_runner_spare(false);
  test_procs::ProcStat st;
  EXPECT_FALSE(test_procs::read_stat(spare, st));
  EXPECT_FALSE(tools::take_runner_spare().has_value());
}

}  // namespace
