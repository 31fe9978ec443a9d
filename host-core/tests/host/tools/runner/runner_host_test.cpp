// The runner's host side against the real child: this test binary started as
// "/proc/self/exe --internal-tool-runner" (its main dispatches that mode like the host's).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/procs.h"
#include "common/wait.h"
#include "platform/fd.h"
#include "platform/spawn.h"
#include "runtime/child.h"
#include "runtime/io.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_config.h"
#include "sh_runner_config.h"

namespace {

using tools::ProcessOwnership;
using tools::StartedRunner;
using tools::ToolRunnerStartConfig;

constexpr const char* kStarterEnv = "VELT_TEST_RUNNER_STARTER";

using test_runner::sh;

StartedRunner start(const ToolRunnerStartConfig& c) {
  auto r = tools::start_tool_runner(c);
  EXPECT_TRUE(r.has_value()) << r.error().code << ": " << r.error().message;
  return std::move(*r);
}

std::string os_text(int e) { return platform::os_error_text(e); }

TEST(RunnerHost, RunsTheCommandAndReportsItsStatus) {
  StartedRunner r = start(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.ownership.pgid, r.child.pid());
  EXPECT_EQ(::getpgid(r.child.pid()), r.child.pid());  // the runner leads its own group
  EXPECT_NE(::getpgid(r.child.pid()), ::getpgrp());
  EXPECT_TRUE(r.control.valid());
  auto out = runtime::read_to_end(r.stdout_pipe.get());
  auto err = runtime::read_to_end(r.stderr_pipe.get());
  auto st = r.child.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->shell_code(), 3);
  EXPECT_EQ(out.value_or("?"), "out\n");
  EXPECT_EQ(err.value_or("?"), "err\n");
}

TEST(RunnerHost, OwnershipAndGroupKill) {
  EXPECT_EQ(ProcessOwnership::assign(0).error().message, "shell runner has no process ID");

  // A child left in our group is not a runner we own.
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"300"};
  o.new_process_group = false;
  auto same_group = runtime::Child::spawn(o);
  ASSERT_TRUE(same_group.has_value());
  EXPECT_EQ(ProcessOwnership::assign(same_group->pid()).error().message,
            "shell runner was not placed in its own process group");

  o.new_process_group = true;
  auto leader = runtime::Child::spawn(o);
  ASSERT_TRUE(leader.has_value());
  auto owned = ProcessOwnership::assign(leader->pid());
  ASSERT_TRUE(owned.has_value()) << owned.error().message;
  EXPECT_EQ(owned->pgid, leader->pid());
  ASSERT_TRUE(ProcessOwnership::terminate_fail_closed(owned->pgid).has_value());
  auto st = leader->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled() && st->signal() == SIGKILL);
  // The group is gone now: killing it again still succeeds, and the pid no longer exists.
  EXPECT_TRUE(ProcessOwnership::terminate_fail_closed(owned->pgid).has_value());
  EXPECT_EQ(ProcessOwnership::assign(owned->pgid).error().message,
            "getpgid failed for the shell runner: " + os_text(ESRCH));
  EXPECT_EQ(ProcessOwnership::terminate_fail_closed(0).error().message,
            "shell runner has no process group");
}

// The runner, the shell and its two sleeps are all up.
void wait_for_group(pid_t pgid) {
  ASSERT_EVENTUALLY(test_procs::live_group_members(pgid).size() >= 4);
}

TEST(RunnerHost, KillAndReapLeavesNothingOfTheGroup) {
  StartedRunner r = start(sh("sleep 300 & sleep 300"));
  const pid_t pgid = r.ownership.pgid;
  wait_for_group(pgid);
  ASSERT_TRUE(tools::kill_and_reap(r.control, r.child, pgid).has_value());
  EXPECT_FALSE(r.control.valid());
  ASSERT_TRUE(r.child.status().has_value());  // reaped
  EXPECT_TRUE(r.child.status()->signaled());
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
  // A second stop of the same call finds everything gone and still succeeds.
  EXPECT_TRUE(tools::kill_and_reap(r.control, r.child, pgid).has_value());
}

TEST(RunnerHost, KillAndReapReportsAMissingGroupFirst) {
  StartedRunner r = start(sh("sleep 300"));
  const pid_t pgid = r.ownership.pgid;
  // Without a group id nothing can be killed by it; closing the pipe still stops the runner.
  auto s = tools::kill_and_reap(r.control, r.child, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "shell runner has no process group");
  EXPECT_TRUE(r.child.status().has_value());
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
}

TEST(RunnerHost, DroppedHandleKillsTheWholeGroup) {
  pid_t pgid = 0;
  {
    StartedRunner r = start(sh("sleep 300 & sleep 300"));
    pgid = r.ownership.pgid;
    wait_for_group(pgid);
    // A runner that cannot act on its closed control pipe (stopped here; killed or stuck in
    // real life): only a kill of the whole group stops the command behind it.
    ASSERT_EQ(::kill(r.child.pid(), SIGSTOP), 0);
    auto stopped = [&] {
      test_procs::ProcStat st;
      return test_procs::read_stat(r.child.pid(), st) && st.state == 'T';
    };
    ASSERT_EVENTUALLY(stopped());
  }
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
}

// A runner ended by a signal no longer guards its group: reaping it kills the group first. One
// that is still running is neither reaped nor its group touched.
TEST(RunnerHost, ReapingARunnerKilledFromOutsideKillsItsGroup) {
  StartedRunner r = start(sh("sleep 300 & sleep 300"));
  const pid_t pgid = r.ownership.pgid;
  wait_for_group(pgid);
  auto running = tools::reap_runner(r.child, pgid);
  ASSERT_TRUE(running.has_value()) << running.error().message;
  EXPECT_FALSE(running->has_value());
  EXPECT_GE(test_procs::live_group_members(pgid).size(), 4u);

  ASSERT_EQ(::kill(r.child.pid(), SIGKILL), 0);  // the runner alone
  std::optional<platform::ExitStatus> st;
  ASSERT_EVENTUALLY([&] {
    auto reaped = tools::reap_runner(r.child, pgid);
    if (reaped && reaped->has_value()) st = **reaped;
    return st.has_value();
  }());
  EXPECT_TRUE(st->signaled() && st->signal() == SIGKILL);
  EXPECT_TRUE(r.child.status().has_value());  // reaped
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
}

// Not a test of its own: the stand-in host of the next test, run in a child process (this binary
// with a filter) that starts a runner, reports its group and waits to be killed.
TEST(RunnerHostHelper, StartRunnerAndWait) {
  if (std::getenv(kStarterEnv) == nullptr) GTEST_SKIP() << "helper of StarterKilled";
  StartedRunner r = start(sh("sleep 300 & sleep 300"));
  std::string line = "RUNNER_PGID=" + std::to_string(r.ownership.pgid) + "\n";
  ASSERT_TRUE(platform::write_all(1, line).has_value());
  for (;;) ::pause();
}

TEST(RunnerHost, StarterKilledLeavesNothingOfTheGroup) {
  platform::SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=RunnerHostHelper.StartRunnerAndWait"};
  o.env = platform::environment_with({{kStarterEnv, "1"}});
  o.stdout_mode = platform::Stdio::pipe();
  auto starter = runtime::Child::spawn(o);
  ASSERT_TRUE(starter.has_value());

  std::string seen;
  pid_t pgid = 0;
  // True once the starter reported its runner's group, or ended without doing so.
  auto reported = [&] {
    pollfd p{starter->stdout_fd(), POLLIN, 0};
    auto ready = runtime::wait_fds(std::span<pollfd>(&p, 1),
                                   runtime::Clock::now() + std::chrono::milliseconds(100));
    if (!ready || !*ready) return !ready.has_value();
    char buf[512];
    auto n = runtime::read_some(starter->stdout_fd(), buf, sizeof buf);
    if (!n || *n == 0) return true;
    seen.append(buf, *n);
    size_t at = seen.find("RUNNER_PGID=");
    size_t nl = at == std::string::npos ? at : seen.find('\n', at);
    if (nl == std::string::npos) return false;
    pgid = pid_t(std::stol(seen.substr(at + 12, nl - at - 12)));
    return true;
  };
  ASSERT_EVENTUALLY(reported());
  ASSERT_GT(pgid, 0) << seen;
  wait_for_group(pgid);

  ASSERT_TRUE(starter->kill(SIGKILL).has_value());
  ASSERT_TRUE(starter->wait().has_value());
  // The runner sees its control pipe close with its host and kills its own group.
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
}

TEST(RunnerHost, OversizedRecordStartsNothing) {
  ToolRunnerStartConfig c = sh("true");
  c.args.push_back(std::string(tools::kRunnerConfigMaxBytes + 1, 'x'));
  const auto before = test_procs::children_of_self();
  auto r = tools::start_tool_runner(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "TOOL_FAILED");
  EXPECT_EQ(r.error().message, "shell runner config is too large");
  EXPECT_EQ(test_procs::children_of_self(), before);
}

TEST(RunnerHost, FrameTheRunnerRefusesEndsItWithAReport) {
  // The host does not look into the frame it is given; the runner reports what it cannot read.
  std::string payload = R"({"program":"/bin/sh","args":[],"workspace":"/","extra":1})";
  std::string frame;
  for (int i = 0; i < 4; ++i) frame.push_back(char((payload.size() >> (8 * i)) & 0xff));
  frame += payload;
  auto r = tools::spawn_tool_runner(frame);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto err = runtime::read_to_end(r->stderr_pipe.get());
  auto st = r->child.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->shell_code(), 1);
  EXPECT_TRUE(err.value_or("").starts_with(
      "internal tool runner failed: invalid shell runner config JSON: unknown field `extra`"))
      << err.value_or("");
}

}  // namespace
