#include "tools/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/wait.h"
#include "platform/fd.h"
#include "tools/runner_config.h"

namespace {

using namespace std::chrono_literals;
using tools::ToolRunnerStartConfig;

std::string frame_of(const ToolRunnerStartConfig& c) {
  auto f = tools::encode_runner_config(c);
  EXPECT_TRUE(f.has_value());
  return f.value_or("");
}

std::string raw_frame(uint32_t len, std::string_view payload) {
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(char((len >> (8 * i)) & 0xff));
  f += payload;
  return f;
}

ToolRunnerStartConfig sh(std::string script) {
  ToolRunnerStartConfig c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.workspace = "/";
  return c;
}

// --- the start frame ---

TEST(RunnerConfig, DecodeTable) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "shell runner config frame is truncated"},
      {std::string("\x05\x00\x00", 3), "shell runner config frame is truncated"},
      {raw_frame(0, ""), "shell runner config length is invalid"},
      {raw_frame(65537, ""), "shell runner config length is invalid"},
      {raw_frame(10, "{}"), "shell runner config frame is truncated"},
      {raw_frame(2, "{} "), "shell runner config frame length does not match its payload"},
      {raw_frame(1, "x"), "invalid shell runner config JSON: "},
      {raw_frame(2, "{}"), "invalid shell runner config JSON: missing field `program`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = tools::decode_runner_config(c.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  std::string p = R"({"program":"p","args":["a"],"workspace":"/w","scratchDir":null,"extra":1})";
  auto ok = tools::decode_runner_config(raw_frame(uint32_t(p.size()), p));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->program, "p");
  EXPECT_EQ(ok->args, std::vector<std::string>{"a"});
  EXPECT_FALSE(ok->scratch_dir.has_value());
  EXPECT_FALSE(ok->env_path.has_value());
}

TEST(RunnerConfig, EncodeRoundTripsInDeclaredOrder) {
  ToolRunnerStartConfig c;
  c.program = "bash";
  c.args = {"-lc", "echo \"hi\"\n"};
  c.workspace = "/tmp/w";
  c.scratch_dir = "/tmp/s";
  c.env_path = "/usr/bin";
  std::string f = frame_of(c);
  EXPECT_EQ(f.substr(4), R"({"program":"bash","args":["-lc","echo \"hi\"\n"],"workspace":"/tmp/w",)"
                         R"("scratchDir":"/tmp/s","envPath":"/usr/bin"})");
  auto back = tools::decode_runner_config(f);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, c.args);
  EXPECT_EQ(back->env_path, c.env_path);
}

// --- spawn retries, with a scripted spawner ---

struct Script {
  explicit Script(std::vector<int> e) : errors(std::move(e)) {}
  std::vector<int> errors;  // errno of each failing attempt; then a real spawn of `true`
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  std::expected<runtime::Child, tools::RunnerSpawnFailure> run() {
    return tools::spawn_with_retries(
        [this]() -> std::expected<runtime::Child, platform::SpawnError> {
          int i = attempts++;
          if (i < int(errors.size())) return std::unexpected(platform::SpawnError{errors[i], "x"});
          platform::SpawnOptions o;
          o.program = "/bin/true";
          return runtime::Child::spawn(o);
        },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
};

TEST(RunnerSpawn, RetriesOnlyTheWouldBlockKind) {
  {
    Script s({EAGAIN, EAGAIN, EAGAIN});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "PROCESS_RESOURCE_EXHAUSTED");
    EXPECT_EQ(r.error().message, "shell runner spawn failed: " + platform::os_error_text(EAGAIN));
    EXPECT_EQ(s.attempts, 3);
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{50ms, 100ms}));
  }
  {
    Script s({EAGAIN});
    auto r = s.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(s.attempts, 2);
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{50ms}));
    EXPECT_TRUE(r->wait(nullptr)->success());
  }
  {
    // 35 is EDEADLK on Linux, not a would-block error: one attempt only.
    Script s({35});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "TOOL_FAILED");
    EXPECT_EQ(s.attempts, 1);
    EXPECT_TRUE(s.sleeps.empty());
  }
  {
    Script s({EAGAIN, ENOENT});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "TOOL_FAILED");  // the last failure decides
    EXPECT_EQ(s.attempts, 2);
  }
  // Judged by symbol: the would-block kind only (35 is EDEADLK here).
  for (int e : {EAGAIN, EWOULDBLOCK}) EXPECT_TRUE(tools::is_transient_spawn_error(e)) << e;
  for (int e : {ENOENT, EACCES, ENOMEM, 35}) EXPECT_FALSE(tools::is_transient_spawn_error(e)) << e;
}

TEST(RunnerSpawn, PrepareCommandEnvironment) {
  ToolRunnerStartConfig c = sh("true");
  auto plain = tools::prepare_runner_command(c);
  EXPECT_FALSE(plain.env.has_value());  // inherits the runner's environment, PATH included
  EXPECT_FALSE(plain.new_process_group);
  EXPECT_EQ(plain.stdin_mode.kind, platform::Stdio::kNull);
  c.scratch_dir = "/s";
  c.env_path = "/p";
  auto env = *tools::prepare_runner_command(c).env;
  int paths = 0;
  for (const auto& e : env) paths += e.starts_with("PATH=");
  EXPECT_EQ(paths, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/p"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TARN_SCRATCH_DIR=/s"), env.end());
}

// --- the real runner: the host binary with --internal-tool-runner ---

struct RunOptions {
  std::string input;         // written on the runner's standard input
  bool close_input = false;  // close the control pipe after writing
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};
  bool as_nobody_with_one_process = false;
  int leak_fd_number = -1;  // hand the runner an inheritable descriptor here
  bool block_sigusr1 = false;
  bool own_group = true;  // start the runner as a group leader, as the host does
};

struct Runner {
  pid_t pid = -1;
  platform::UniqueFd in, out, errp;

  explicit Runner(const RunOptions& o) {
    int i[2], so[2], se[2], leak[2] = {-1, -1};
    EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(so, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(se, O_CLOEXEC), 0);
    if (o.leak_fd_number >= 0) {
      EXPECT_EQ(::pipe2(leak, O_CLOEXEC), 0);
    }
    std::string bin = VELT_HOST_BIN;
    std::vector<std::string> args = {bin, "--internal-tool-runner"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = o.env;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (o.own_group) ::setpgid(0, 0);
      ::dup2(i[0], 0);
      ::dup2(so[1], 1);
      ::dup2(se[1], 2);
      if (o.leak_fd_number >= 0) ::dup2(leak[0], o.leak_fd_number);  // without close-on-exec
      sigset_t set;
      sigemptyset(&set);
      if (o.block_sigusr1) sigaddset(&set, SIGUSR1);
      ::sigprocmask(SIG_SETMASK, &set, nullptr);
      if (o.as_nobody_with_one_process) {
        rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0)
          ::_exit(125);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(so[1]);
    ::close(se[1]);
    if (leak[0] >= 0) {
      ::close(leak[0]);
      ::close(leak[1]);
    }
    in.reset(i[1]);
    out.reset(so[0]);
    errp.reset(se[0]);
    if (!o.input.empty()) {
      auto w = platform::write_all(in.get(), o.input);
      EXPECT_TRUE(w.has_value()) << w.error().message;
    }
    if (o.close_input) in.reset();
  }
  ~Runner() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The raw wait status, or nullopt when the runner did not end in time.
  std::optional<int> wait() {
    int st = 0;
    if (!test_wait::eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
      return std::nullopt;
    }
    pid = -1;
    return st;
  }

  static std::string drain(int fd, std::chrono::milliseconds limit = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  // One line of standard output while the runner runs.
  std::string read_line(std::chrono::milliseconds limit = 10s) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char c;
      if (::read(out.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  std::string stdout_text() { return drain(out.get()); }
  std::string stderr_text() { return drain(errp.get()); }
};

int exit_code(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

TEST(RunnerMode, PassesOnTheCommandsExitStatus) {
  Runner r({.input = frame_of(sh("echo out; echo err >&2; exit 3"))});  // pipe stays open
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 3);
  EXPECT_EQ(r.stdout_text(), "out\n");
  EXPECT_EQ(r.stderr_text(), "err\n");  // the runner adds nothing
}

TEST(RunnerMode, SignalBecomes128PlusSignal) {
  Runner r({.input = frame_of(sh("kill -TERM $$"))});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 143);
}

TEST(RunnerMode, ProgramThatCannotStart) {
  ToolRunnerStartConfig c = sh("");
  c.program = "/nonexistent/velt-no-such-program";
  c.args = {};
  Runner r({.input = frame_of(c)});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 1);
  EXPECT_EQ(r.stderr_text(),
            "internal tool runner failed: TOOL_FAILED: shell runner spawn failed: " +
                platform::os_error_text(ENOENT) + "\n");
}

TEST(RunnerMode, BadFrames) {
  struct Case {
    std::string input;
    bool close;
    std::string stderr_prefix;
  };
  const std::vector<Case> cases = {
      {"", true,
       "internal tool runner failed: failed to read shell runner config length: early eof\n"},
      {"\x01\x00", true,
       "internal tool runner failed: failed to read shell runner config length: early eof\n"},
      {raw_frame(0, ""), false,
       "internal tool runner failed: shell runner config length is invalid\n"},
      // Refused before any payload is read: the pipe stays open and the runner still answers.
      {raw_frame(65537, ""), false,
       "internal tool runner failed: shell runner config length is invalid\n"},
      {raw_frame(10, "abc"), true,
       "internal tool runner failed: failed to read shell runner config payload: early eof\n"},
      {raw_frame(1, "{"), false, "internal tool runner failed: invalid shell runner config JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_prefix);
    Runner r({.input = c.input, .close_input = c.close});
    auto st = r.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(exit_code(*st), 1);
    std::string e = r.stderr_text();
    EXPECT_TRUE(e.starts_with(c.stderr_prefix)) << e;
    EXPECT_TRUE(e.ends_with("\n"));
  }
}

TEST(RunnerMode, LargestFrameIsAccepted) {
  std::string body = R"({"program":"/bin/sh","args":["-c","exit 7"],"workspace":"/"})";
  body.resize(65536, ' ');  // white space after the value is allowed
  Runner r({.input = raw_frame(65536, body)});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 7);
}

TEST(RunnerMode, WorkspaceScratchDirAndPath) {
  test_files::TempDir tmp("velt-runner");
  const auto& dir = tmp.path();
  ToolRunnerStartConfig c = sh("pwd; echo \"[$TARN_SCRATCH_DIR]\"; echo \"$PATH\"");
  c.program = "sh";  // found through envPath
  c.workspace = dir.string();
  c.scratch_dir = "/scratch/s1";
  c.env_path = "/bin:/usr/bin";
  {
    Runner r({.input = frame_of(c)});
    ASSERT_TRUE(r.wait().has_value());
    EXPECT_EQ(r.stdout_text(), dir.string() + "\n[/scratch/s1]\n/bin:/usr/bin\n");
  }
  c.program = "/bin/sh";
  c.scratch_dir.reset();
  c.env_path.reset();
  {
    Runner r({.input = frame_of(c)});
    ASSERT_TRUE(r.wait().has_value());
    EXPECT_EQ(r.stdout_text(), dir.string() + "\n[]\n/usr/local/bin:/usr/bin:/bin\n");
  }
}

TEST(RunnerMode, CommandGetsCleanDescriptorsAndSignals) {
  // The runner itself is handed a stray inheritable descriptor, SIGPIPE ignored (the host
  // binary ignores it) and SIGUSR1 blocked; none of it may reach the command.
  ToolRunnerStartConfig c = sh("ls -1 /proc/self/fd; grep -E '^Sig(Blk|Ign):' /proc/self/status");
  Runner r({.input = frame_of(c), .leak_fd_number = 9, .block_sigusr1 = true});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 0);
  std::istringstream lines(r.stdout_text());
  std::set<std::string> fds;
  std::string line;
  std::vector<std::string> sig;
  while (std::getline(lines, line)) {
    if (line.starts_with("Sig")) {
      sig.push_back(line);
    } else {
      fds.insert(line);
    }
  }
  // 0..2 and the folder handle ls itself opened for the listing.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(sig,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

// Processes (other than zombies) whose process group is `pgid`.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

TEST(RunnerMode, ClosingTheControlPipeKillsTheWholeGroup) {
  Runner r({.input = frame_of(sh("sleep 300 & echo $!; wait"))});
  const pid_t pgid = r.pid;
  std::string grandchild = r.read_line();
  ASSERT_FALSE(grandchild.empty());
  const pid_t sleeper = pid_t(std::stol(grandchild));
  EXPECT_EQ(::getpgid(sleeper), pgid);       // the background command stayed in the runner's group
  EXPECT_GE(live_members(pgid).size(), 3u);  // runner, shell, sleep

  r.in.reset();  // the host closes the control pipe
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << *st;  // killed with its group
  EXPECT_EVENTUALLY(live_members(pgid).empty());
  EXPECT_EQ(r.stderr_text(), "");
}

TEST(RunnerMode, ControlPipeClosedRightAfterTheFrame) {
  Runner r({.input = frame_of(sh("sleep 300")), .close_input = true});
  const pid_t pgid = r.pid;
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
  EXPECT_EVENTUALLY(live_members(pgid).empty());
}

TEST(RunnerMode, NeverKillsTheGroupOfWhoeverStartedIt) {
  // A stand-in host leads a group of its own and starts the runner inside that group (which
  // the real host never does); when the control pipe closes, the runner's group kill must not
  // take the stand-in with it.
  std::string frame = frame_of(sh("sleep 300"));
  pid_t host = ::fork();
  if (host == 0) {
    ::setpgid(0, 0);
    {
      Runner r({.input = frame, .close_input = true, .own_group = false});
      auto st = r.wait();
      bool killed = st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL;
      ::_exit(killed ? 0 : 3);
    }
  }
  int st = 0;
  ASSERT_EQ(::waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st)) << "the stand-in host was killed by the runner";
  EXPECT_EQ(exit_code(st), 0);
}

TEST(RunnerMode, ResourceShortageIsRetriedThenReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the runner as another user";
  // As an unprivileged user allowed a single process, the runner itself is that process, so
  // every attempt to start the command is refused with EAGAIN.
  Runner r({.input = frame_of(sh("true")), .as_nobody_with_one_process = true});
  auto start = std::chrono::steady_clock::now();
  auto st = r.wait();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value());
  if (exit_code(*st) == 125 || exit_code(*st) == 127) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(exit_code(*st), 1);
  EXPECT_EQ(r.stderr_text(),
            "QUOR_AGENT_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tshell runner spawn failed: " +
                platform::os_error_text(EAGAIN) + "\n");
  EXPECT_GE(took, 150ms);  // waited 50 ms and 100 ms between the three attempts
}

}  // namespace
