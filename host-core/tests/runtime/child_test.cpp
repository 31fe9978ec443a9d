// Child processes and descriptor waits, with real processes.
#include "runtime/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/wait.h"
#include "platform/fd.h"
#include "runtime/io.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using platform::SpawnOptions;
using platform::Stdio;

SpawnOptions bash(std::string script) {
  SpawnOptions o;
  o.program = "bash";
  o.args = {"-c", std::move(script)};
  o.stdout_mode = Stdio::pipe();
  return o;
}

// Runs the child to its end and returns its standard output.
std::string output_of(Child& c) {
  auto out = read_to_end(c.stdout_fd(), SIZE_MAX, nullptr);
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or("");
}

// 'R', 'S', 'Z', ... from /proc, or 0 when the process no longer exists.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  const size_t close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::ignore_sigpipe(); }
};

TEST_F(ChildTest, RunsBashAndReportsTheExitCode) {
  auto c = Child::spawn(bash("echo hello; echo err >&2; exit 3"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(output_of(*c), "hello\n");
  auto st = c->wait(nullptr);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code(), 3);
  EXPECT_EQ(st->shell_code(), 3);
  EXPECT_EQ(c->wait(nullptr)->code(), 3);  // a second wait gives the same status
}

TEST_F(ChildTest, SignalEndIsReportedAsShellCode) {
  auto c = Child::spawn(bash("kill -TERM $$"));
  ASSERT_TRUE(c);
  auto st = c->wait(nullptr);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled());
  EXPECT_EQ(st->signal(), SIGTERM);
  EXPECT_EQ(st->shell_code(), 128 + SIGTERM);
}

// peek tells how a child ended without reaping it: the zombie keeps its pid (and so the id of the
// group it leads) until a wait, which then gives the same status.
TEST_F(ChildTest, PeekTellsTheEndWithoutReaping) {
  struct Case {
    const char* script;
    bool exited;
    int code_or_signal;
  } cases[] = {
      {"exit 3", true, 3}, {"kill -TERM $$", false, SIGTERM}, {"kill -KILL $$", false, SIGKILL}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    SpawnOptions o = bash(std::string("read -r _; ") + k.script);
    o.stdin_mode = Stdio::pipe();
    auto c = Child::spawn(o);
    ASSERT_TRUE(c) << c.error().message;
    auto running = c->peek();
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_FALSE(running->has_value());
    c->take_stdin().reset();  // the read ends, the script goes on
    std::optional<platform::ExitStatus> peeked;
    ASSERT_EVENTUALLY([&] {
      auto p = c->peek();
      if (p && p->has_value()) peeked = **p;
      return peeked.has_value();
    }());
    EXPECT_EQ(peeked->exited(), k.exited);
    EXPECT_EQ(k.exited ? peeked->code() : peeked->signal(), k.code_or_signal);
    EXPECT_EQ(proc_state(c->pid()), 'Z');  // not reaped
    auto reaped = c->try_wait();
    ASSERT_TRUE(reaped && reaped->has_value());
    EXPECT_EQ((*reaped)->raw, peeked->raw);
    EXPECT_EQ(proc_state(c->pid()), 0);
    EXPECT_EQ(c->peek().value()->raw, peeked->raw);  // once reaped, the status it had
  }
}

TEST_F(ChildTest, WaitGivesUpOnCancelDeadlineAndTimeoutWithoutStoppingTheChild) {
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  auto start = Clock::now();
  auto w = c->wait_for(20ms, nullptr);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);

  auto ctx = RequestCtx::make();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  EXPECT_THROW(c->wait(ctx.get()), Cancelled);
  t.join();
  auto dl = RequestCtx::make(Clock::now() + 10ms);
  EXPECT_THROW(c->wait(dl.get()), Cancelled);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(proc_state(c->pid()) == 'S' || proc_state(c->pid()) == 'R', true);

  ASSERT_TRUE(c->kill(SIGKILL));
  auto st = c->wait(nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_TRUE(c->kill(SIGKILL));  // already reaped: nothing to do, no error
}

TEST_F(ChildTest, NewGroupAndGroupKillReachGrandchildren) {
  auto c = Child::spawn(bash("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->pgid());
  EXPECT_EQ(::getpgid(c->pid()), c->pid());
  EXPECT_NE(::getpgid(c->pid()), ::getpgrp());
  char buf[64] = {};
  auto n = read_some(c->stdout_fd(), buf, sizeof buf - 1, nullptr);
  ASSERT_TRUE(n && *n > 0);
  const pid_t grandchild = std::stoi(buf);
  EXPECT_EQ(::getpgid(grandchild), c->pid());
  ASSERT_TRUE(c->kill_group(SIGKILL));
  ASSERT_TRUE(c->wait(nullptr));
  // Gone, or dead and awaiting its new parent's reaping.
  EXPECT_EVENTUALLY(proc_state(grandchild) == 0 || proc_state(grandchild) == 'Z');
}

TEST_F(ChildTest, PidfdJoinsOtherDescriptorsInOneWait) {
  auto control = platform::make_pipe();  // stays silent: only the child's end can wake us
  ASSERT_TRUE(control);
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"0.05"};
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  if (c->pidfd() < 0) GTEST_SKIP() << "kernel without pidfd";
  pollfd fds[2] = {{control->read.get(), POLLIN, 0}, {c->pidfd(), POLLIN, 0}};
  auto w = wait_fds(fds, Clock::now() + 10s, nullptr);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
  auto st = c->try_wait();
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->success());
}

TEST_F(ChildTest, SameGroupWhenAsked) {
  auto o = bash("exit 0");
  o.new_process_group = false;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->pgid());
  EXPECT_FALSE(c->kill_group(SIGKILL));
  EXPECT_TRUE(c->wait(nullptr));
}

TEST_F(ChildTest, SignalsAreDefaultAndUnblockedInTheChild) {
  // The host may ignore or block signals; its children must not inherit that.
  struct sigaction ign {
  }, old_usr1{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  SpawnOptions o;
  o.program = "grep";
  o.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  o.stdout_mode = Stdio::pipe();
  auto c = Child::spawn(o);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(output_of(*c), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_TRUE(c->wait(nullptr));
}

TEST_F(ChildTest, StdinIsNullAndOnlyStandardDescriptorsAreInherited) {
  auto p = platform::make_pipe();  // a host descriptor that must not leak
  ASSERT_TRUE(p);
  auto c = Child::spawn(bash("cat; ls /proc/self/fd"));
  ASSERT_TRUE(c);
  std::istringstream lines(output_of(*c));
  std::set<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  // bash may hold one descriptor of its own (255) while running a -c script.
  fds.erase("255");
  fds.erase("3");  // the folder ls is reading
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(c->wait(nullptr)->code(), 0);
}

TEST_F(ChildTest, EnvCwdAndPipedStdin) {
  test_files::TempDir tmp("velt-child");
  const auto& dir = tmp.path();
  {
    std::ofstream f(dir / "greet");
    f << "#!/bin/bash\necho \"hi $FOO from $(pwd)\"\ncat\n";
  }
  std::filesystem::permissions(dir / "greet", std::filesystem::perms::owner_all);
  SpawnOptions o;
  o.program = "greet";  // found through the child's PATH, not the host's
  o.env = std::vector<std::string>{"FOO=bar", "PATH=" + dir.string() + ":/usr/bin:/bin"};
  o.cwd = dir;
  o.stdin_mode = Stdio::pipe();
  o.stdout_mode = Stdio::pipe();
  auto c = Child::spawn(o);
  ASSERT_TRUE(c) << c.error().message;
  {
    platform::UniqueFd in = c->take_stdin();
    ASSERT_TRUE(write_all(in.get(), "piped\n", nullptr));
  }
  EXPECT_EQ(output_of(*c), "hi bar from " + dir.string() + "\npiped\n");
  EXPECT_EQ(c->wait(nullptr)->code(), 0);
}

TEST_F(ChildTest, MissingProgramFailsWithNoSuchFile) {
  SpawnOptions o;
  o.program = "velt-no-such-program-xyz";
  auto c = Child::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_error, ENOENT);
  EXPECT_EQ(c.error().message, "No such file or directory (os error 2)");
  o.program = "/nonexistent/prog";
  EXPECT_EQ(Child::spawn(o).error().os_error, ENOENT);
}

TEST_F(ChildTest, DroppingKillsAndReapsByDefault) {
  pid_t pid;
  {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    auto c = Child::spawn(o);
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_EQ(proc_state(pid), 0);  // killed and reaped: no zombie left
}

TEST_F(ChildTest, DetachedChildKeepsRunning) {
  // The child runs until its standard input closes, so it is alive for as long as the test says.
  auto o = bash("read -r _");
  o.stdin_mode = Stdio::pipe();
  auto c = Child::spawn(o, Child::OnDrop::kDetach);
  ASSERT_TRUE(c);
  const pid_t pid = c->pid();
  platform::UniqueFd in = c->take_stdin();
  { Child gone = std::move(*c); }
  const char s = proc_state(pid);
  EXPECT_TRUE(s != 0 && s != 'Z') << s;
  in.reset();
  EXPECT_EVENTUALLY(proc_state(pid) == 0);  // reaped in the background once it ended
}

TEST(Io, ReadsHonourCancellationAndDeadline) {
  auto p = platform::make_pipe();
  ASSERT_TRUE(p);
  char buf[8];
  auto c = RequestCtx::make();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c->cancel();
  });
  EXPECT_THROW(read_some(p->read.get(), buf, sizeof buf, c.get()), Cancelled);
  t.join();
  auto d = RequestCtx::make(Clock::now() + 10ms);
  EXPECT_THROW(read_full(p->read.get(), buf, sizeof buf, d.get()), Cancelled);
  pollfd pfd{p->read.get(), POLLIN, 0};
  auto w = wait_fds(std::span<pollfd>(&pfd, 1), Clock::now() + 5ms, nullptr);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  ASSERT_TRUE(platform::write_all(p->write.get(), "abc"));
  p->write.reset();
  auto n = read_full(p->read.get(), buf, sizeof buf, nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto limited = platform::make_pipe();
  ASSERT_TRUE(platform::write_all(limited->write.get(), "0123456789"));
  limited->write.reset();
  auto r = read_to_end(limited->read.get(), 4, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "LIMIT_EXCEEDED");
}

// The event descriptor that cancel() signals belongs to the waiting thread and outlives each
// wait: after a cancelled wait it must be quiet again, or the thread's next wait would turn
// into a busy loop of polls that return at once (its CPU time would match the time waited).
TEST(Io, ACancelledWaitLeavesTheThreadsNextWaitAsleep) {
  auto p = platform::make_pipe();
  ASSERT_TRUE(p);
  char buf[8];
  for (int round = 0; round < 3; ++round) {
    auto c = RequestCtx::make();
    std::thread t([&] {
      std::this_thread::sleep_for(5ms);
      c->cancel();
    });
    EXPECT_THROW(read_some(p->read.get(), buf, sizeof buf, c.get()), Cancelled);
    t.join();
  }
  // Cancelled before the wait began: it ends before any wake-up is set up.
  auto gone = RequestCtx::make();
  gone->cancel();
  EXPECT_THROW(read_some(p->read.get(), buf, sizeof buf, gone.get()), Cancelled);

  auto live = RequestCtx::make();
  pollfd pfd{p->read.get(), POLLIN, 0};
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  auto w = wait_fds(std::span<pollfd>(&pfd, 1), Clock::now() + 300ms, live.get());
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 150.0) << "the wait spun instead of sleeping";

  // And data that arrives is still seen by a wait with a context.
  ASSERT_TRUE(platform::write_all(p->write.get(), "x"));
  auto n = read_some(p->read.get(), buf, sizeof buf, live.get());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

TEST(Io, WriteToClosedPipeIsAnError) {
  platform::ignore_sigpipe();
  auto p = platform::make_pipe();
  p->read.reset();
  auto w = write_all(p->write.get(), "x", nullptr);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("os error 32"), std::string::npos);
}

}  // namespace
}  // namespace runtime
