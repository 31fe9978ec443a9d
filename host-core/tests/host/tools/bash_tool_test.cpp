// The Bash tool with real bash through the real runner (this test binary started with
// --internal-tool-runner), process groups checked in /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <tuple>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/procs.h"
#include "common/wait.h"
#include "runtime/cancel.h"
#include "runtime/queue.h"
#include "runtime/watch.h"
#include "common/outgoing.h"
#include "tools/bash_tool.h"
#include "tools/login_path.h"
#include "tools/runner/runner_spare.h"
#include "tools/confinement/git_exclude.h"
#include "tools/confinement/git_ignored.h"
#include "tools/confinement/repo_finder.h"
#include "tools/confinement/sandbox_policy.h"

namespace bash_tool_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::BashExecutionOptions;

struct Folders {
  test_files::TempDir dir;
  std::filesystem::path workspace = dir / "ws";
  std::filesystem::path scratch = dir / "scratch" / "s1";
  Folders() {
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(scratch);
  }
  // The process group the command ran in, which it wrote down (see kRecordGroup).
  pid_t group() const {
    const std::string text = test_files::read(scratch / "pgid");
    return text.empty() ? 0 : pid_t(std::stol(text));
  }
};

// Records the command's process group (field 5 of /proc/$$/stat) in the scratch folder.
const std::string kRecordGroup =
    R"(read -r _ _ _ _ pg _ < /proc/$$/stat; echo "$pg" > "$TARN_SCRATCH_DIR/pgid"; )";

BashExecutionOptions options(std::optional<uint64_t> timeout_ms = std::nullopt) {
  BashExecutionOptions o;
  o.timeout_ms = timeout_ms;
  o.session_id = "s1";
  o.tool_call_id = "t1";
  o.command_shell_id = "bash";
  return o;
}

tools::ToolResult<json> run(const Folders& f, const std::string& command,
                            const BashExecutionOptions& o = options()) {
  return tools::tool_bash(o, json{{"command", command}}, f.workspace, f.scratch);
}

std::string describe(const tools::ToolResult<json>& r) {
  return r ? r->dump() : r.error().code + ": " + r.error().message;
}

// Commands run in a login shell, which reads the user's start-up files; the tests run them with
// an empty home folder so that what a developer's profile does (slow or stuck tools) cannot
// decide their outcome.
class BashTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test_files::TempDir("velt-bash-home");
    const char* old = std::getenv("HOME");
    saved_home_ = old ? new std::string(old) : nullptr;
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    delete saved_home_;
    delete home_;
  }
  static inline test_files::TempDir* home_ = nullptr;
  static inline std::string* saved_home_ = nullptr;
};

void expect_group_gone(pid_t pgid) {
  ASSERT_GT(pgid, 0);
  EXPECT_EVENTUALLY(test_procs::live_group_members(pgid).empty());
}

TEST_F(BashTool, ExitStatusesAndOutput) {
  struct Case {
    const char* command;
    json exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2; exit 7", 7, "out\n", "err\n"},
      {"", 0, "", ""},
      {"printf 'caf\\303\\251 \\377'", 0, "caf\xC3\xA9 \xEF\xBF\xBD", ""},
      // The command's shell ends by SIGTERM: the runner reports 128 + 15.
      {"kill -TERM $$", 143, "", ""},
      // The command kills its whole group, the runner with it: no status to report.
      {"kill -KILL 0", nullptr, "", ""},
  };
  Folders f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(f, c.command);
    ASSERT_TRUE(r.has_value()) << describe(r);
    EXPECT_EQ(*r, (json{{"commandShellId", "bash"},
                        {"exitCode", c.exit_code},
                        {"stderr", c.err},
                        {"stdout", c.out},
                        {"truncated", false}}));
  }
}

TEST_F(BashTool, RefusesBadCalls) {
  Folders f;
  struct Case {
    const char* name;
    json args;
    std::optional<uint64_t> timeout;
    bool workspace;
    std::string shell;
    const char* code;
    std::string message;
  } cases[] = {
      {"command not a string", {{"command", 5}}, {}, true, "bash", "INVALID_ARGUMENT", "command required"},
      {"no command", json::object(), {}, true, "bash", "INVALID_ARGUMENT", "command required"},
      {"args not an object", json::array({"ls"}), {}, true, "bash", "INVALID_ARGUMENT", "command required"},
      {"time-out 0", {{"command", "true"}}, 0, true, "bash", "INVALID_ARGUMENT",
       "timeoutMs must be positive and no greater than 2147483647"},
      {"time-out past 32 bits", {{"command", "true"}}, 2147483648ull, true, "bash", "INVALID_ARGUMENT",
       "timeoutMs must be positive and no greater than 2147483647"},
      {"time-out 999", {{"command", "true"}}, 999, true, "bash", "INVALID_ARGUMENT",
       "timeoutMs must be between 1000 and 21600000"},
      {"time-out 21,600,001", {{"command", "true"}}, 21600001, true, "bash", "INVALID_ARGUMENT",
       "timeoutMs must be between 1000 and 21600000"},
      {"time-out checked before the workspace", {{"command", "true"}}, 999, false, "bash",
       "INVALID_ARGUMENT", "timeoutMs must be between 1000 and 21600000"},
      {"no workspace", {{"command", "true"}}, {}, false, "bash", "WORKSPACE_REQUIRED",
       "No workspace is open"},
      {"NUL in the command", {{"command", std::string("echo a\0b", 8)}}, {}, true, "bash",
       "INVALID_ARGUMENT", "command contains an embedded NUL"},
      {"shell not on this platform", {{"command", "true"}}, {}, true, "cmd", "SHELL_NOT_FOUND",
       "command shell 'cmd' is not available on this platform"},
      {"unknown shell", {{"command", "true"}}, {}, true, "zsh", "SHELL_NOT_FOUND",
       "unknown command shell id 'zsh'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BashExecutionOptions o = options(c.timeout);
    o.command_shell_id = c.shell;
    auto r = tools::tool_bash(o, c.args,
                              c.workspace ? std::optional(f.workspace) : std::nullopt, f.scratch);
    ASSERT_FALSE(r.has_value()) << describe(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The bounds themselves are accepted. Only the upper one runs a command: a one-second limit
  // can be spent just starting the runner on a slow or sanitizer build.
  for (uint64_t ms : {uint64_t(1000), uint64_t(21600000)}) {
    EXPECT_TRUE(tools::validate_bash_timeout_ms(ms).has_value()) << ms;
  }
  auto r = run(f, "true", options(21600000));
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ((*r)["exitCode"], 0);
}

TEST_F(BashTool, CommandEnvironment) {
  Folders f;
  auto r = run(f, R"(pwd; printf '%s\n' "$TARN_SCRATCH_DIR"; tr '\0' '\n' < /proc/$$/environ | grep '^PATH=')");
  ASSERT_TRUE(r.has_value()) << describe(r);
  const std::optional<std::string> login = tools::shell::user_login_path();
  const char* host_path = std::getenv("PATH");
  const std::string path = login.value_or(host_path ? host_path : "");
  EXPECT_EQ((*r)["stdout"], std::filesystem::canonical(f.workspace).string() + "\n" +
                                f.scratch.string() + "\nPATH=" + path + "\n");
}

TEST_F(BashTool, TimeOutKillsTheWholeGroup) {
  Folders f;
  const auto started = std::chrono::steady_clock::now();
  // Two seconds rather than one: under a sanitizer on a busy machine, starting the runner and a
  // login shell can take most of a second, and the group must be recorded before the time-out
  // for the check below to mean anything.
  auto r = run(f, kRecordGroup + "sleep 30 & sleep 30", options(2000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value()) << describe(r);
  EXPECT_EQ(r.error().code, "TOOL_TIMEOUT");
  EXPECT_EQ(r.error().message, "bash timed out");
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 20s);  // far from the 30 s the command asked for
  expect_group_gone(f.group());
}

TEST_F(BashTool, AbortFromAnotherThreadStopsTheCommand) {
  Folders f;
  auto [abort, watching] = runtime::make_watch<bool>(false);
  auto [sink, lines] = runtime::make_queue<std::string>();
  BashExecutionOptions o = options();
  o.cancellation = watching;
  o.notifications = sink;
  // The switch is flipped once the command has shown that it runs.
  std::thread aborter([&abort, &lines] {
    while (auto line = lines.recv(nullptr)) {
      if (line->find("running") != std::string::npos) break;
    }
    abort.send(true);
  });
  auto r = run(f, kRecordGroup + "echo running; sleep 30", o);
  aborter.join();
  ASSERT_FALSE(r.has_value()) << describe(r);
  EXPECT_EQ(r.error().code, "TOOL_ABORTED");
  EXPECT_EQ(r.error().message, "bash aborted");
  expect_group_gone(f.group());
}

TEST_F(BashTool, AbortAlreadyRequestedStopsAtOnce) {
  Folders f;
  auto [abort, watching] = runtime::make_watch<bool>(true);
  BashExecutionOptions o = options();
  o.cancellation = watching;
  const auto started = std::chrono::steady_clock::now();
  auto r = run(f, "sleep 30", o);
  ASSERT_FALSE(r.has_value()) << describe(r);
  EXPECT_EQ(r.error().code, "TOOL_ABORTED");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // A switch whose sender is gone without turning true never aborts.
  auto [gone, left] = runtime::make_watch<bool>(false);
  { auto drop = std::move(gone); }
  o.cancellation = left;
  r = run(f, "echo fine", o);
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ((*r)["stdout"], "fine\n");
}

TEST_F(BashTool, RequestDeadlineUnwindsAndLeavesNoProcess) {
  Folders f;
  {
    runtime::CtxScope scope(runtime::RequestCtx::make(runtime::Clock::now() + 3000ms));
    EXPECT_THROW((void)run(f, kRecordGroup + "sleep 30 & sleep 30"), runtime::Cancelled);
  }
  expect_group_gone(f.group());
  // Cut off after the shell has exited, while a background job still holds the pipes (the call
  // is draining them): the job goes with the call. The cut comes from another thread as soon as
  // the shell has started the job; should that thread be slower than the drain itself, the call
  // ends normally instead, and the job must be gone all the same.
  const std::filesystem::path job_file = f.scratch / "job";
  auto ctx = runtime::RequestCtx::make();
  std::thread canceller([&] {
    if (test_wait::eventually([&] { return std::filesystem::exists(job_file); })) ctx->cancel();
  });
  {
    runtime::CtxScope scope(ctx);
    try {
      auto r = run(f, kRecordGroup + R"(sleep 30 & echo $! > "$TARN_SCRATCH_DIR/job.tmp"; mv "$TARN_SCRATCH_DIR/job.tmp" "$TARN_SCRATCH_DIR/job")");
      EXPECT_TRUE(r.has_value()) << describe(r);
    } catch (const runtime::Cancelled&) {
    }
  }
  canceller.join();
  expect_group_gone(f.group());
  const pid_t job = pid_t(std::stol(test_files::read(job_file)));
  test_procs::ProcStat st;
  EXPECT_EVENTUALLY(!test_procs::read_stat(job, st) || st.state == 'Z' || st.pgrp != f.group());
}

TEST_F(BashTool, BackgroundJobHoldingTheOutputIsKilledAfterTheDrain) {
  Folders f;
  const auto started = std::chrono::steady_clock::now();
  auto r = run(f, kRecordGroup + "sleep 30 & echo $!");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ((*r)["exitCode"], 0);
  EXPECT_TRUE(std::regex_match((*r)["stdout"].get<std::string>(), std::regex("[0-9]+\n")));
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 20s);
  expect_group_gone(f.group());
}

// The runner answers with its status before it has ended, and the call does not wait for its
// end: a job the command left apart from the output runs on after the call, its runner staying
// with it (kept by the spare's thread, spares on or off) and leaving once the job has ended,
// reaped, not even a zombie left.
TEST_F(BashTool, BackgroundJobApartFromTheOutputOutlivesTheCallAndTheRunnerIsReaped) {
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "spare runner on" : "spare runner off");
    tools::enable_runner_spare(spare);
    Folders f;
    const auto job_file = f.scratch / "job";
    const auto started = std::chrono::steady_clock::now();
    auto r = run(f, kRecordGroup + "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"" +
                        job_file.string() + "\"; exit 3");
    ASSERT_TRUE(r.has_value()) << describe(r);
    EXPECT_EQ((*r)["exitCode"], 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const pid_t job = pid_t(std::stol(test_files::read(job_file)));
    // Off again (its waiting spare killed), so that only the call's runner could be left.
    tools::enable_runner_spare(false);
    EXPECT_EVENTUALLY(test_procs::children_of_self() == std::vector<pid_t>{f.group()});
    test_procs::ProcStat st;
    EXPECT_TRUE(test_procs::read_stat(job, st) && st.state != 'Z' && st.pgrp == f.group());
    ASSERT_EQ(::kill(job, SIGKILL), 0);
    expect_group_gone(f.group());
    EXPECT_EVENTUALLY(test_procs::children_of_self().empty());
  }
}

TEST_F(BashTool, RunnerErrorLineWinsOverTheStatus) {
  Folders f;
  auto r = run(f, R"(echo out; printf 'noise\nQUOR_AGENT_RUNNER_ERROR\tX\tY and more\r\nafter\n' >&2; exit 0)");
  ASSERT_FALSE(r.has_value()) << describe(r);
  EXPECT_EQ(r.error().code, "X");
  EXPECT_EQ(r.error().message, "Y and more");
  // A marker without a code and message is just output.
  r = run(f, R"(printf 'QUOR_AGENT_RUNNER_ERROR\tonly\n' >&2)");
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ((*r)["stderr"], "QUOR_AGENT_RUNNER_ERROR\tonly\n");
}

TEST_F(BashTool, LongOutputIsCutAndSpilled) {
  Folders f;
  auto r = run(f, "seq 1 5000; seq 1 5000 >&2");
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ((*r)["exitCode"], 0);
  EXPECT_EQ((*r)["truncated"], true);
  std::string all;
  for (int i = 1; i <= 5000; ++i) all += std::to_string(i) + "\n";
  const std::regex saved(" Full output saved to (\\S+) \u2014 Grep it, or Read it with offset/limit\\.\\]");
  std::smatch m;
  const std::string out = (*r)["stdout"];
  EXPECT_TRUE(out.starts_with("1\n2\n3\n"));
  ASSERT_TRUE(std::regex_search(out, m, saved)) << out.substr(out.size() - 300);
  EXPECT_TRUE(out.ends_with("4000\n\n[truncated: kept the first 4000 of 5000 lines; limit 4000 "
                            "lines / 96KB. Full output saved to " + m[1].str() +
                            " \u2014 Grep it, or Read it with offset/limit.]"));
  EXPECT_EQ(std::filesystem::path(m[1].str()).parent_path(), f.scratch / "tool-output");
  EXPECT_EQ(test_files::read(m[1].str()), all);
  const std::string err = (*r)["stderr"];
  ASSERT_TRUE(std::regex_search(err, m, saved));
  EXPECT_TRUE(err.starts_with("[truncated: kept the last 4000 of 5000 lines;"));
  EXPECT_TRUE(err.ends_with("4999\n5000"));
  EXPECT_EQ(test_files::read(m[1].str()), all);
}

TEST_F(BashTool, StreamsOutputAsNotifications) {
  Folders f;
  auto [sink, lines] = runtime::make_queue<std::string>();
  BashExecutionOptions o = options();
  o.notifications = sink;
  o.session_id = "sess-9";
  o.tool_call_id = "call-3";
  auto r = run(f, "printf 'one\\n'; printf 'two\\n' >&2; printf 'three'", o);
  ASSERT_TRUE(r.has_value()) << describe(r);
  std::string out, err;
  while (auto line = lines.try_recv()) {
    ASSERT_TRUE(line->ends_with("\n"));
    const json n = json::parse(*line);
    EXPECT_EQ(n["method"], "tools.output");
    EXPECT_EQ(n["params"]["sessionId"], "sess-9");
    EXPECT_EQ(n["params"]["toolCallId"], "call-3");
    EXPECT_EQ(n["params"]["commandShellId"], "bash");
    (n["params"]["stream"] == "stdout" ? out : err) += n["params"]["chunk"].get<std::string>();
  }
  // Everything printed reached the desktop before the call returned.
  EXPECT_EQ(out, "one\nthree");
  EXPECT_EQ(err, "two\n");
}


// --- the sandbox ---

// A call confined at `level`, as a desktop session's would be: the workspace, the scratch folder
// below a data root, the home folder of the suite (a credential store in it).
struct Boxed : Folders {
  std::filesystem::path data = dir / "data";
  Boxed() {
    scratch = data / "scratch" / "s1";
    std::filesystem::create_directories(scratch);
    test_files::write(data / "tarn.sqlite", "DATABASE");
    std::filesystem::create_directories(workspace / ".git" / "hooks");
    test_files::write(workspace / ".git" / "config", "[core]\n\thooksPath = .husky\n");
    std::filesystem::create_directories(workspace / ".husky");
  }
  BashExecutionOptions boxed(const std::string& level, bool network = true) const {
    BashExecutionOptions o = options();
    tools::SandboxSetting setting;
    setting.network = network;
    auto runner = tools::build_runner_sandbox(level, setting, {workspace, scratch, data});
    EXPECT_TRUE(runner.has_value()) << runner.error().message;
    o.sandbox = BashExecutionOptions::Sandbox{};
    o.sandbox->level = level;
    o.sandbox->network = network;
    o.sandbox->runner = *runner;
    return o;
  }
};

TEST_F(BashTool, SandboxConfinesWritesReadsAndCalls) {
  if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), true))
    GTEST_SKIP() << *cause;
  Boxed f;
  const std::string home = std::getenv("HOME");
  std::filesystem::create_directories(std::filesystem::path(home) / ".ssh");
  test_files::write(std::filesystem::path(home) / ".ssh" / "id_ed25519", "KEY");
  ::setenv("QUOR_AGENT_SANDBOX_TEST", "visible", 1);
  // Unset however the test ends (an ASSERT returns early).
  struct Unset {
    ~Unset() { ::unsetenv("QUOR_AGENT_SANDBOX_TEST"); }
  } unset;
  struct Case {
    const char* level;
    std::string command;
    std::string stdout_text;  // what the command prints
  };
  const std::vector<Case> cases = {
      {"workspace-write", "echo a > in.txt && cat in.txt", "a\n"},
      {"workspace-write", "echo x > /usr/velt-beside 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "echo x > " + f.dir.path().string() + "/beside", ""},  // the private /tmp
      {"workspace-write", "echo x >> .git/config 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "echo x > .git/hooks/pre-commit 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "echo x > .husky/pre-commit 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "mv .git .git2 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "ls -A " + f.data.string(), "scratch\n"},
      {"workspace-write", "cat " + home + "/.ssh/id_ed25519; echo", "\n"},
      {"workspace-write", "echo \"${QUOR_AGENT_SANDBOX_TEST:-gone} $TMPDIR\"", "gone /tmp\n"},
      {"workspace-write", "echo t > /tmp/t && echo t > \"$TARN_SCRATCH_DIR/s\" && cat /tmp/t", "t\n"},
      {"workspace-write", "unshare -U true 2>/dev/null || echo refused", "refused\n"},
      {"workspace-write", "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null || echo refused",
       "refused\n"},
      // The shell's parent, the runner, is the first process of a PID namespace of its own,
      // which the command cannot read (its environment, its memory: the runner's in a sandbox
      // made ahead).
      {"workspace-write", "echo $PPID", "1\n"},
      {"workspace-write", "head -c1 /proc/1/environ >/dev/null 2>&1 || echo refused", "refused\n"},
      {"workspace-write", "head -c1 /proc/1/mem >/dev/null 2>&1 || echo refused", "refused\n"},
      // No capability left, not even in the bounding set.
      {"workspace-write", "grep -E '^Cap(Prm|Eff|Bnd):' /proc/self/status | tr -d '\\t'",
       "CapPrm:0000000000000000\nCapEff:0000000000000000\nCapBnd:0000000000000000\n"},
      {"read-only", "cat in.txt; echo a > in2.txt 2>/dev/null || echo refused", "a\nrefused\n"},
      {"read-only", "echo t > \"$TARN_SCRATCH_DIR/r\" && cat \"$TARN_SCRATCH_DIR/r\"", "t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(f, c.command, f.boxed(c.level));
    ASSERT_TRUE(r.has_value()) << describe(r);
    EXPECT_EQ((*r)["stdout"], c.stdout_text) << describe(r);
    EXPECT_EQ((*r)["sandbox"]["level"], c.level);
  }
  // Checked from outside too.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "beside"));
  EXPECT_EQ(test_files::read(f.data / "tarn.sqlite"), "DATABASE");
  EXPECT_TRUE(std::filesystem::exists(f.workspace / ".git" / "config"));
  EXPECT_FALSE(std::filesystem::exists(f.workspace / ".git" / "hooks" / "pre-commit"));
}

TEST_F(BashTool, SandboxKeepsTheGuardTimeLimitsAndTheNetworkRule) {
  if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), true))
    GTEST_SKIP() << *cause;
  Boxed f;
  // Exit statuses come through.
  auto failed = run(f, "exit 3", f.boxed("workspace-write"));
  ASSERT_TRUE(failed.has_value()) << describe(failed);
  EXPECT_EQ((*failed)["exitCode"], 3);
  // A time-out stops the command.
  BashExecutionOptions timed = f.boxed("workspace-write");
  timed.timeout_ms = 1000;
  auto stopped = run(f, "sleep 30", timed);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "TOOL_TIMEOUT");
  // A background job outlives its call (the guard keeps it) and writes after it.
  auto job = run(f, "(sleep 0.5; echo late > \"$TARN_SCRATCH_DIR/late\") >/dev/null 2>&1 &",
                 f.boxed("workspace-write"));
  ASSERT_TRUE(job.has_value()) << describe(job);
  EXPECT_EVENTUALLY(test_files::read(f.scratch / "late") == "late\n");
  // With the network off, a loopback of its own: a listener inside answers.
  auto net = run(f,
                 "python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); "
                 "s.listen(); c=socket.create_connection(s.getsockname()); print('up')\"",
                 f.boxed("workspace-write", false));
  ASSERT_TRUE(net.has_value()) << describe(net);
  EXPECT_EQ((*net)["stdout"], "up\n") << describe(net);
  EXPECT_EQ((*net)["sandbox"]["network"], false);
}

// Whatever the setting holds, a writable root never puts back part of what is hidden: the data
// root (but for the session's scratch folder), a credential store, a denied path.
TEST(ShellSandboxPolicy, AWritableRootInsideAHiddenPathIsRefused) {
  Boxed f;
  const std::string home = std::getenv("HOME");
  const std::vector<std::filesystem::path> roots = {
      f.data / "sessions", f.data, std::filesystem::path(home) / ".ssh" / "keys",
      f.dir / "denied" / "inner"};
  for (const auto& root : roots) {
    SCOPED_TRACE(root.string());
    tools::SandboxSetting setting;
    setting.writable_roots = {root.string()};
    setting.denied_paths = {(f.dir / "denied").string()};
    auto runner = tools::build_runner_sandbox("workspace-write", setting,
                                              {f.workspace, f.scratch, f.data});
    ASSERT_FALSE(runner.has_value());
    EXPECT_EQ(runner.error().code, "SANDBOX_UNAVAILABLE");
    EXPECT_NE(runner.error().message.find("the writable root "), std::string::npos)
        << runner.error().message;
  }
}

// The paths the sandbox is given resolve as std::filesystem::weakly_canonical resolves them:
// links followed as far as the path exists (a link to a folder, to a link, to the root, a
// dangling one), a missing tail kept as written, a file standing where a folder is asked for,
// "." and ".." parts and doubled slashes.
TEST(ShellSandboxPolicy, DeniedPathsResolveAsTheFileSystemHasThem) {
  namespace fs = std::filesystem;
  Boxed f;
  const fs::path t = f.dir / "paths";
  fs::create_directories(t / "real" / "inner");
  test_files::write(t / "file", "x");
  fs::create_directory_symlink(t / "real", t / "link");
  fs::create_directory_symlink("link", t / "link2");  // relative, to another link
  fs::create_directory_symlink("/", t / "root");
  fs::create_symlink(t / "gone", t / "dangling");
  fs::create_symlink("real/inner", t / "deep");
  const std::string b = t.string();
  const std::vector<std::string> cases = {
      b + "/real", b + "/real/inner", b + "/real/missing/more", b + "/link", b + "/link/inner",
      b + "/link/missing", b + "/link2/inner/x", b + "/root/etc", b + "/root/no/such",
      b + "/dangling", b + "/dangling/x", b + "/file", b + "/file/x/y", b + "/deep",
      b + "/deep/z", b + "/missing/a/b", b + "/link/../file", b + "/./real//inner/",
      b + "/real/inner/../../link/inner", "/", "/nonexistent-velt/x"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    tools::SandboxSetting setting;
    setting.denied_paths = {path};
    auto runner = tools::build_runner_sandbox("read-only", setting,
                                              {f.workspace, f.scratch, f.data});
    std::string expected = fs::weakly_canonical(path).lexically_normal().string();
    while (expected.size() > 1 && expected.ends_with('/')) expected.pop_back();
    if (path == "/") {
      // The root holds the workspace: refused, naming it.
      ASSERT_FALSE(runner.has_value());
      EXPECT_NE(runner.error().message.find("lies inside the denied path /"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    EXPECT_NE(std::find(runner->hidden.begin(), runner->hidden.end(), expected),
              runner->hidden.end())
        << "expected " << expected;
  }
}

// The folder core.hooksPath names stays read-only when it lies in the workspace, as git reads
// the value (quotes, a comment after it), and husky's folder whole when the hooks are its stubs
// ("_"); one outside the workspace is no concern of the sandbox (nothing there may be written).
TEST(ShellSandboxPolicy, TheHooksFolderOfTheRepositoryIsReadOnly) {
  Boxed f;
  const std::string ws = std::filesystem::canonical(f.workspace).string();
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {"[core]\n\thooksPath = .husky\n", {ws + "/.husky"}, ""},
      {"[core]\n\thooksPath = .husky/_\n", {ws + "/.husky/_", ws + "/.husky"}, ""},
      {"[core]\n\thooksPath = \"git hooks\" ; by the team\n", {ws + "/git hooks"}, ""},
      {"[core]\n\thooksPath = " + ws + "/tools/hooks # absolute\n", {ws + "/tools/hooks"}, ""},
      {"[core]\n\thooksPath = /elsewhere/hooks\n", {}, "/elsewhere/hooks"},
      {"[core]\n\thooksPath =\n", {}, ""},
  };
  for (const auto& [config, protected_paths, left_out] : cases) {
    SCOPED_TRACE(config);
    test_files::write(f.workspace / ".git" / "config", config);
    auto runner = tools::build_runner_sandbox("workspace-write", tools::SandboxSetting{},
                                              {f.workspace, f.scratch, f.data});
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    const auto& ro = runner->read_only;
    for (const std::string& p : std::vector<std::string>{ws + "/.agents", ws + "/.git/config",
                                                         ws + "/.git/hooks"})
      EXPECT_NE(std::find(ro.begin(), ro.end(), p), ro.end()) << p;
    for (const std::string& p : protected_paths)
      EXPECT_NE(std::find(ro.begin(), ro.end(), p), ro.end()) << p;
    if (!left_out.empty()) {
      EXPECT_EQ(std::find(ro.begin(), ro.end(), left_out), ro.end());
    }
  }
}

// Runs "git <args>" in `root` (args may chain more commands with &&), every git of the line with
// the same configuration, given through the environment; its output goes nowhere.
void run_git(const std::string& root, const std::string& args) {
  const std::string cmd =
      "cd '" + root + "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "
      "GIT_CONFIG_COUNT=4 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0=t "
      "GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1=t@e "
      "GIT_CONFIG_KEY_2=protocol.file.allow GIT_CONFIG_VALUE_2=always "
      "GIT_CONFIG_KEY_3=init.defaultBranch GIT_CONFIG_VALUE_3=main && (git " + args +
      ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// What git reads to decide what to run, for every repository the workspace holds or uses, made
// by git itself: a submodule with a submodule of its own, a linked worktree, a nested
// repository, a workspace whose .git is a file, a configuration that includes another.
TEST(ShellSandboxPolicy, EveryRepositoryOfTheWorkspaceIsProtected) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-git-protected");
  const std::string root = fs::canonical(dir.path()).string();
  auto git = [&](const std::string& args) { run_git(root, args); };
  git("init -q inner && git -C inner commit -q --allow-empty -m i");
  git("init -q lib && git -C lib submodule add -q ../inner deep && git -C lib commit -q -m l");
  git("init -q ws && git -C ws commit -q --allow-empty -m w");
  git("-C ws submodule add -q ../lib libs/lib && git -C ws submodule update -q --init --recursive");
  git("-C ws worktree add -q ../wt");
  git("-C ws worktree add -q inside-wt");
  git("init -q ws/vendor/x");
  git("init -q ws/vendor/y/z");
  git("-C ws config include.path ../team.gitconfig");
  test_files::write(root + "/ws/team.gitconfig", "[include]\n\tpath = more.gitconfig\n");
  const std::string ws = root + "/ws";
  const std::vector<std::string> got = tools::protected_paths(ws, std::nullopt);
  const std::vector<std::string> expected = {
      ws + "/.agents",
      ws + "/.git/config", ws + "/.git/hooks", ws + "/.git/commondir",
      ws + "/team.gitconfig", ws + "/more.gitconfig",
      // The submodule's folder and its own submodule's, and the checkouts' pointer files.
      ws + "/.git/modules/libs/lib/config", ws + "/.git/modules/libs/lib/hooks",
      ws + "/.git/modules/libs/lib/commondir", ws + "/libs/lib/.git",
      ws + "/.git/modules/libs/lib/modules/deep/config",
      ws + "/.git/modules/libs/lib/modules/deep/hooks", ws + "/libs/lib/deep/.git",
      // Linked worktrees: their folders' pointers, and the checkouts' .git files.
      ws + "/.git/worktrees/wt/commondir", ws + "/.git/worktrees/wt/gitdir", root + "/wt/.git",
      ws + "/.git/worktrees/inside-wt/commondir", ws + "/inside-wt/.git",
      // Nested repositories, at any depth.
      ws + "/vendor/x/.git/config", ws + "/vendor/x/.git/hooks", ws + "/vendor/x/.git/commondir",
      ws + "/vendor/y/z/.git/config", ws + "/vendor/y/z/.git/hooks"};
  for (const std::string& p : expected)
    EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
  // config.worktree, which git reads only when the configuration asks it to.
  EXPECT_EQ(std::find(got.begin(), got.end(), ws + "/.git/config.worktree"), got.end());
  git("-C ws config extensions.worktreeConfig true");
  const std::vector<std::string> asked = tools::protected_paths(ws, std::nullopt);
  for (const std::string& p : {ws + "/.git/config.worktree", ws + "/.git/worktrees/wt/config.worktree"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), p), asked.end()) << p;
  // The linked worktree outside: its .git is a file naming the folder inside the workspace, whose
  // commondir is the workspace's .git.
  const std::vector<std::string> from_wt = tools::protected_paths(root + "/wt", std::nullopt);
  for (const std::string& p : {root + "/wt/.git", ws + "/.git/worktrees/wt/commondir",
                               ws + "/.git/config", ws + "/.git/hooks"})
    EXPECT_NE(std::find(from_wt.begin(), from_wt.end(), p), from_wt.end()) << p;
  // A workspace that is a folder of repositories, and one inside a repository.
  const std::vector<std::string> folder = tools::protected_paths(root, std::nullopt);
  for (const std::string& p : {ws + "/.git/config", root + "/lib/.git/hooks",
                               root + "/inner/.git/config", ws + "/vendor/x/.git/config"})
    EXPECT_NE(std::find(folder.begin(), folder.end(), p), folder.end()) << p;
  const std::vector<std::string> below = tools::protected_paths(ws + "/vendor", std::nullopt);
  EXPECT_NE(std::find(below.begin(), below.end(), ws + "/.git/config"), below.end());
}

// The absent names git reads as none when they are empty are made empty for a sandbox a command
// will run in (only there, and only beneath a writable folder), so that the mounts can keep them
// read-only; commondir, which git refuses empty, is made naming its own folder ("."), which git
// reads as none. The submodules' configurations that set core.worktree are the ones shown without
// it.
TEST(ShellSandboxPolicy, AbsentNamesGitReadsAsNoneAreMadeEmptyForACommand) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-git-empty");
  const std::string root = fs::canonical(dir.path()).string();
  auto git = [&](const std::string& args) { run_git(root, args); };
  git("init -q lib && git -C lib commit -q --allow-empty -m l");
  git("init -q ws && git -C ws commit -q --allow-empty -m w");
  git("-C ws submodule add -q ../lib sub");
  git("init -q ws/vendor/x && git -C ws/vendor/x config core.hooksPath .husky/_");
  git("-C ws/vendor/x config include.path local.cfg");
  git("-C ws config core.repositoryformatversion 1 && git -C ws config extensions.worktreeConfig true");
  fs::remove_all(root + "/ws/.git/hooks");
  // Outside the workspace, and so outside what the command may write: left as it is.
  git("init -q other && git -C other config include.path extra.cfg");
  fs::remove_all(root + "/other/.git/hooks");
  git("-C ws config include.path ../../other/.git/extra.cfg");
  // An include in a working tree, where an empty file would show, and one that the working tree
  // ignores: both made (the first kept out of git by an entry of info/exclude).
  git("-C ws/vendor/x config --add include.path ../../shared.cfg");
  test_files::write(fs::path(root) / "ws" / ".gitignore", "*.local.cfg\n");
  git("-C ws config --add include.path ../team.local.cfg");
  const std::string ws = root + "/ws";
  const fs::path scratch = root + "/scratch";
  fs::create_directories(scratch);
  const std::vector<std::string> made = {ws + "/.git/hooks", ws + "/.git/config.worktree",
                                         ws + "/vendor/x/.husky/_", ws + "/vendor/x/.git/local.cfg",
                                         ws + "/team.local.cfg", ws + "/vendor/shared.cfg"};
  const std::vector<std::string> self_named = {ws + "/.git/commondir",
                                               ws + "/.git/modules/sub/commondir",
                                               ws + "/vendor/x/.git/commondir"};
  const std::vector<std::string> left_absent = {root + "/other/.git/hooks",
                                                root + "/other/.git/extra.cfg",
                                                root + "/other/.git/commondir"};
  for (bool command : {false, true}) {
    SCOPED_TRACE(command ? "for a command" : "for a look at the rules");
    tools::SandboxPlace place{ws, scratch, std::nullopt};
    place.make_empty_paths = command;
    auto runner = tools::build_runner_sandbox("workspace-write", tools::SandboxSetting{}, place);
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    const auto& ro = runner->read_only;
    for (const std::string& p : made) {
      EXPECT_NE(std::find(ro.begin(), ro.end(), p), ro.end()) << p;
      EXPECT_EQ(fs::exists(p), command) << p;
    }
    for (const std::string& p : self_named) {
      EXPECT_NE(std::find(ro.begin(), ro.end(), p), ro.end()) << p;
      EXPECT_EQ(fs::exists(p), command) << p;
      if (command) {
        EXPECT_EQ(test_files::read(p), ".\n") << p;
      }
    }
    for (const std::string& p : left_absent) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(ws + "/.git/hooks") || !command);
    if (command) {
      EXPECT_EQ(fs::file_size(ws + "/.git/config.worktree"), 0u);
      // Nothing is left beside what was made.
      for (const auto& e : fs::directory_iterator(ws + "/.git"))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    EXPECT_EQ(runner->without_worktree, std::vector<std::string>{ws + "/.git/modules/sub/config"});
  }
  // git reads what was made as it read nothing: the same git folder, which is no linked
  // worktree's, and whose hooks are still read as the folder's own.
  git("-C ws status && git -C ws/vendor/x status && git -C ws commit -q --allow-empty -m again");
  git("-C ws/sub status && git -C ws submodule status && git -C ws worktree list");
  const std::vector<std::string> again = tools::protected_paths(ws, std::nullopt);
  EXPECT_NE(std::find(again.begin(), again.end(), ws + "/.git/hooks"), again.end());
  // In a workspace that is a folder of repositories, an include beside them lies in no working
  // tree: made empty.
  git("init -q repos/a && git -C repos/a config include.path ../../shared.cfg");
  tools::SandboxPlace place{root + "/repos", scratch, std::nullopt};
  place.make_empty_paths = true;
  auto runner = tools::build_runner_sandbox("workspace-write", tools::SandboxSetting{}, place);
  ASSERT_TRUE(runner.has_value()) << runner.error().message;
  const std::string shared = root + "/repos/shared.cfg";
  EXPECT_NE(std::find(runner->read_only.begin(), runner->read_only.end(), shared),
            runner->read_only.end());
  ASSERT_TRUE(fs::exists(shared));
  EXPECT_EQ(fs::file_size(shared), 0u);
  git("-C repos/a status");
}

// Whether git ignores a path, as the repository's own rules say, against git's own answer
// (`git check-ignore`): info/exclude, nested .gitignore files (a deeper one winning), negation,
// a folder ignored whole, and a linked worktree, whose info/exclude is the main folder's.
TEST(ShellSandboxPolicy, GitIgnoredAsGitSaysIt) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-git-ignored");
  const std::string root = fs::canonical(dir.path()).string();
  run_git(root, "init -q ws && git -C ws commit -q --allow-empty -m w");
  const std::string ws = root + "/ws";
  test_files::write(ws + "/.gitignore", "*.local\n!keep.local\nbuild/\n/top.cfg\n");
  test_files::write(ws + "/.git/info/exclude", "# comment\nexcluded.cfg\n*.local.gitconfig\n");
  // As the sandbox leaves a git folder that had none.
  test_files::write(ws + "/.git/commondir", ".\n");
  test_files::write(ws + "/sub/.gitignore", "!again.local\nnested.cfg\n");
  fs::create_directories(ws + "/build/deep");
  run_git(ws, "worktree add -q ../wt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ws, "a.local"},          {ws, "keep.local"},        {ws, "build/deep/x.cfg"},
      {ws, "top.cfg"},          {ws, "sub/top.cfg"},       {ws, "excluded.cfg"},
      {ws, "sub/excluded.cfg"}, {ws, "sub/again.local"},   {ws, "sub/nested.cfg"},
      {ws, "plain.cfg"},        {ws, "sub/b.local"},       {root + "/wt", "excluded.cfg"},
      {root + "/wt", "a.local"}, {root + "/wt", "plain.cfg"}, {ws, "team.local.gitconfig"},
  };
  for (const auto& [tree, rel] : cases) {
    const std::string cmd = "git -C '" + tree + "' check-ignore -q --no-index '" + rel + "'";
    const bool git_says = std::system(cmd.c_str()) == 0;
    EXPECT_EQ(tools::git_ignores(tools::StatLook(), tree, tree + "/" + rel), git_says) << tree << " " << rel;
  }
}

// Runs "git <args>" in `root` as run_git does, and gives what it printed.
std::string git_output(const std::string& root, const std::string& args) {
  const std::string cmd = "cd '" + root + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " +
                          args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// An include a working tree would show is made empty for a command (with the folders above it)
// and kept out of the user's git by an entry of that tree's info/exclude, the user's own lines
// kept; once the user fills the file, only the entry goes; once no configuration includes it,
// the placeholder goes too. A linked worktree's entry is in the shared folder's info/exclude, and
// an `info` that is a link is never written through (the placeholder is still made).
TEST(ShellSandboxPolicy, AnIncludeAWorkingTreeWouldShowIsMadeAndKeptOutOfGit) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-git-exclude");
  const std::string root = fs::canonical(dir.path()).string();
  auto git = [&](const std::string& args) { run_git(root, args); };
  git("init -q ws && git -C ws commit -q --allow-empty -m w");
  const std::string ws = root + "/ws";
  const std::string exclude = ws + "/.git/info/exclude";
  const std::string mine = "# mine\n*.log";  // no line feed at its end
  test_files::write(exclude, mine);
  git("-C ws config include.path ../conf/team.gitconfig");
  git("-C ws config --add include.path '../odd [x] *.cfg'");
  const std::string team = ws + "/conf/team.gitconfig";
  const std::string odd = ws + "/odd [x] *.cfg";
  const fs::path scratch = root + "/scratch";
  fs::create_directories(scratch);
  auto call = [&](const std::string& workspace) {
    tools::SandboxPlace place{workspace, scratch, std::nullopt};
    place.make_empty_paths = true;
    auto runner = tools::build_runner_sandbox("workspace-write", tools::SandboxSetting{}, place);
    EXPECT_TRUE(runner.has_value()) << runner.error().message;
    return runner ? runner->read_only : std::vector<std::string>{};
  };
  const std::string entries = std::string("\n") + std::string(tools::kExcludeComment) +
                              "\n/conf/team.gitconfig\n" + std::string(tools::kExcludeComment) +
                              "\n/odd\\ \\[x]\\ \\*.cfg\n";
  for (int round = 0; round < 2; ++round) {  // the second finds everything in place
    SCOPED_TRACE(round);
    const std::vector<std::string> ro = call(ws);
    for (const std::string& p : {team, odd}) {
      EXPECT_NE(std::find(ro.begin(), ro.end(), p), ro.end()) << p;
      ASSERT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(fs::file_size(p), 0u) << p;
    }
    EXPECT_EQ(test_files::read(exclude), mine + entries);
    EXPECT_EQ(git_output(ws, "status --porcelain --untracked-files=all"), "");
    EXPECT_EQ(git_output(ws, "config user.name"), "");  // read as no configuration
  }
  EXPECT_EQ(tools::sandbox_exclude_entries(test_files::read(exclude)),
            (std::vector<std::string>{"conf/team.gitconfig", "odd [x] *.cfg"}));
  // Filled by the user: the file stays, its entry goes, and git shows it.
  test_files::write(team, "[user]\n\tname = me\n");
  call(ws);
  EXPECT_EQ(test_files::read(team), "[user]\n\tname = me\n");
  EXPECT_EQ(test_files::read(exclude), mine + "\n" + std::string(tools::kExcludeComment) +
                                           "\n/odd\\ \\[x]\\ \\*.cfg\n");
  EXPECT_EQ(git_output(ws, "status --porcelain --untracked-files=all"), "?? conf/team.gitconfig\n");
  // No longer included: the placeholder goes with its entry, the user's lines as they were.
  fs::remove(team);
  git("-C ws config --unset-all include.path");
  call(ws);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(team));
  EXPECT_EQ(test_files::read(exclude), mine + "\n");
  EXPECT_EQ(git_output(ws, "status --porcelain --untracked-files=all"), "");

  // A linked worktree as the workspace: git reads the main folder's info/exclude for it.
  git("-C ws worktree add -q ../wt");
  git("-C ws config include.path " + root + "/wt/local.gitconfig");
  call(root + "/wt");
  EXPECT_TRUE(fs::is_regular_file(root + "/wt/local.gitconfig"));
  EXPECT_NE(test_files::read(exclude).find("\n/local.gitconfig\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws + "/.git/worktrees/wt/info/exclude"));
  EXPECT_EQ(git_output(root + "/wt", "status --porcelain --untracked-files=all"), "");
  // A call in the main working tree keeps that entry: the linked worktree still needs it.
  call(ws);
  EXPECT_TRUE(fs::is_regular_file(root + "/wt/local.gitconfig"));
  EXPECT_NE(test_files::read(exclude).find("\n/local.gitconfig\n"), std::string::npos);

  // An `info` that is a link to another folder: nothing is written there; the file is made.
  git("-C ws config include.path ../later.gitconfig");
  fs::create_directories(root + "/elsewhere");
  fs::remove_all(ws + "/.git/info");
  fs::create_directory_symlink(root + "/elsewhere", ws + "/.git/info");
  call(ws);
  EXPECT_TRUE(fs::is_regular_file(ws + "/later.gitconfig"));
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
}

// The placeholder is removed only while it is an empty regular file with one name.
TEST(ShellSandboxPolicy, APlaceholderIsRemovedOnlyWhileNothingFilledIt) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-placeholder");
  const std::string root = fs::canonical(dir.path()).string();
  test_files::write(root + "/empty", "");
  test_files::write(root + "/filled", "x");
  test_files::write(root + "/linked", "");
  fs::create_hard_link(root + "/linked", root + "/second");
  fs::create_directories(root + "/real");
  test_files::write(root + "/real/empty", "");
  fs::create_directory_symlink(root + "/real", root + "/link");
  const std::vector<std::pair<std::string, bool>> cases = {
      {root + "/empty", true},   {root + "/filled", false},     {root + "/linked", false},
      {root + "/absent", false}, {root + "/link/empty", false}, {root + "/real", false},
  };
  for (const auto& [path, removed] : cases) {
    EXPECT_EQ(tools::remove_placeholder(path), removed) << path;
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !removed && path != root + "/absent") << path;
  }
}

// The repositories of a workspace follow what happens in it after the first look, without a walk
// each time: made, moved in, moved away, removed, a .git that is a file.
TEST(ShellSandboxPolicy, RepositoriesOfAWorkspaceFollowItsChanges) {
  namespace fs = std::filesystem;
  test_files::TempDir dir("velt-repo-finder");
  const std::string ws = fs::canonical(dir.path()).string() + "/ws";
  fs::create_directories(ws + "/a/.git");
  fs::create_directories(dir / "outside" / "m" / ".git");
  using Paths = std::vector<std::string>;
  EXPECT_EQ(tools::repositories_in(ws), Paths{ws + "/a/.git"});
  const std::vector<std::pair<std::function<void()>, Paths>> steps = {
      {[&] { fs::create_directories(ws + "/b/c/d/.git"); }, {ws + "/a/.git", ws + "/b/c/d/.git"}},
      {[&] { test_files::write(ws + "/b/e/.git", "gitdir: ../../a/.git\n"); },
       {ws + "/a/.git", ws + "/b/c/d/.git", ws + "/b/e/.git"}},
      {[&] { fs::rename(ws + "/b", ws + "/a/moved"); },
       {ws + "/a/.git", ws + "/a/moved/c/d/.git", ws + "/a/moved/e/.git"}},
      {[&] { fs::rename(dir / "outside", ws + "/in"); },
       {ws + "/a/.git", ws + "/a/moved/c/d/.git", ws + "/a/moved/e/.git", ws + "/in/m/.git"}},
      {[&] { fs::rename(ws + "/a/moved", dir / "gone"); }, {ws + "/a/.git", ws + "/in/m/.git"}},
      // Made in a folder moved away: not the workspace's.
      {[&] { fs::create_directories(dir / "gone" / "later" / ".git"); },
       {ws + "/a/.git", ws + "/in/m/.git"}},
      {[&] { fs::remove_all(ws + "/a/.git"); }, {ws + "/in/m/.git"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i].first();
    EXPECT_EQ(tools::repositories_in(ws), steps[i].second);
  }
}

TEST(ShellSandboxPolicy, LevelsSettingsAndRefusals) {
  tools::SandboxSetting on;
  tools::SandboxSetting off;
  off.mode = "off";
  EXPECT_EQ(tools::sandbox_level(on, "agent", false), "workspace-write");
  EXPECT_EQ(tools::sandbox_level(on, "plan", false), "read-only");
  EXPECT_EQ(tools::sandbox_level(on, "goal", false), "read-only");
  EXPECT_EQ(tools::sandbox_level(on, "agent", true), "none");
  EXPECT_EQ(tools::sandbox_level(off, "plan", false), "off");
  EXPECT_EQ(tools::sandbox_arg_error(json{{"sandbox", "off"}}),
            std::optional<std::string>("sandbox must be \"none\" when given"));
  EXPECT_FALSE(tools::sandbox_arg_error(json{{"sandbox", "none"}}));

  const std::vector<std::pair<json, std::string>> refusals = {
      {json(1), "shellSandbox must be an object"},
      {json{{"mode", "strict"}}, "shellSandbox.mode must be workspace-write, read-only or off"},
      {json{{"network", 1}}, "shellSandbox.network must be true, false or \"ask\""},
      {json{{"network", "yes"}}, "shellSandbox.network must be true, false or \"ask\""},
      {json{{"allowedHosts", "example.org"}},
       "shellSandbox.allowedHosts must be a list of host patterns (example.org, *.example.org, "
       "optionally :port)"},
      {json{{"allowedHosts", {"registry.npmjs.org", "https://pypi.org"}}},
       "shellSandbox.allowedHosts must be a list of host patterns (example.org, *.example.org, "
       "optionally :port): https://pypi.org"},
      {json{{"deniedHosts", {"*.example.org:99999"}}},
       "shellSandbox.deniedHosts must be a list of host patterns (example.org, *.example.org, "
       "optionally :port): *.example.org:99999"},
      {json{{"writableRoots", {"a"}}}, "shellSandbox.writableRoots must be a list of absolute paths"},
      {json{{"deniedPaths", "/a"}}, "shellSandbox.deniedPaths must be a list of absolute paths"},
      {json{{"writableRoots", {"/d/x"}}, {"deniedPaths", {"/d"}}},
       "shellSandbox.writableRoots must not lie inside a denied path: /d/x is inside /d"},
      {json{{"writableRoots", {"/data/x"}}},
       "shellSandbox.writableRoots must not lie inside a denied path: /data/x is inside /data"},
  };
  for (const auto& [value, message] : refusals)
    EXPECT_EQ(tools::sandbox_setting_error(value, std::filesystem::path("/data"), std::nullopt),
              std::optional<std::string>(message));
  EXPECT_FALSE(tools::sandbox_setting_error(json{{"mode", "off"}}, std::nullopt, std::nullopt));
  const json filtered{{"network", "ask"},
                      {"allowedHosts", {"github.com", "*.pythonhosted.org", "git.example.org:22"}},
                      {"deniedHosts", {"*.example.org"}}};
  EXPECT_FALSE(tools::sandbox_setting_error(filtered, std::nullopt, std::nullopt));
  auto read = tools::read_sandbox_setting(json{{"shellSandbox", filtered}}, "/data");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->network_ask);
  EXPECT_FALSE(read->network);  // nothing beyond its own loopback unless let through
  EXPECT_EQ(read->allowed_hosts.size(), 3u);
  EXPECT_EQ(read->denied_hosts, std::vector<std::string>{"*.example.org"});
  EXPECT_EQ(tools::sandbox_health(read)["network"], "ask");

  const std::vector<std::string> writable = {"/w"};
  auto said = [&](std::string_view out, bool network = true) {
    return tools::sandbox_result("workspace-write", network, true, out, writable, "/w")
        .value("refused", std::string());
  };
  auto refused = [](std::string_view path) {
    return "writing " + std::string(path) +
           " was refused by the sandbox: write inside the workspace, or ask to run outside the "
           "sandbox";
  };
  // Each line, and the path its error is about (none: nothing refused).
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"touch: cannot touch '/usr/x': Permission denied", "/usr/x"},
      {"bash: /etc/x: Read-only file system", "/etc/x"},
      {"cp: cannot create regular file '/w/a': Permission denied", ""},
      // The program's own path heads the line; the one it wrote is the one refused.
      {"/bin/bash: line 1: .husky/_/pre-commit: Read-only file system", ".husky/_/pre-commit"},
      {"/usr/bin/touch: cannot touch '/w/.git/config': Read-only file system", "/w/.git/config"},
      {"error: could not lock config file .git/config: Read-only file system", ".git/config"},
      {"PermissionError: [Errno 13] Permission denied: '/etc/passwd'", "/etc/passwd"},
      {"mkdir: cannot create directory \xe2\x80\x98/opt/x\xe2\x80\x99: Permission denied", "/opt/x"},
      // Two paths: the one the error is about.
      {"cp: cannot create regular file '/usr/share/x': Permission denied", "/usr/share/x"},
      {"mv: cannot move '/w/a' to '/usr/b': Permission denied", "/usr/b"},
      {"ln: failed to create hard link '/usr/h' => '/w/f': Operation not permitted", "/usr/h"},
      {"bash: line 3: x.txt: Permission denied", ""},  // in the workspace: not the sandbox's
  };
  for (const auto& [line, path] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(said(line), path.empty() ? std::string() : refused(path));
  }
  EXPECT_NE(said("curl: (7) Failed to connect to 127.0.0.1 port 1", false), "");
  EXPECT_EQ(said("curl: (7) Failed to connect to 127.0.0.1 port 1", true), "");
  EXPECT_EQ(tools::sandbox_result("workspace-write", "ask", true, "curl: (6) Could not resolve host",
                                  writable, "/w")["refused"],
            "connecting to the network was refused by the sandbox (its network is filtered and "
            "this command reached no allowed host): ask to run outside the sandbox");
  EXPECT_EQ(tools::sandbox_result("read-only", "ask", false, "", writable, "/w")["network"], "ask");
}

}  // namespace

}  // namespace bash_tool_test
