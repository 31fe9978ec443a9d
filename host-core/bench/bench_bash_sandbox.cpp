// What the shell sandbox adds to a Bash call: tool_bash of `true`, and of a `find` over 1,000
// files of the workspace, confined at workspace-write (namespaces made by the runner, its mounts,
// Landlock and the seccomp filter) against the same call with the sandbox off, side by side. As in
// serve mode the runner is the runner program with a spare waiting, and each call starts once the
// spare is ready. With the network off too (a network namespace of its own).
//
// The spare makes the latest call's sandbox while it waits (runner_sandbox.h), so what a call
// costs depends on the call before it. The two sides take turns two calls at a time (so a load
// change on the machine hits both): the second call of each pair follows one of its own side
// and is the figure (a session's calls, one after another); the first follows the other side's
// and is shown apart: a sandboxed call after an unconfined one makes its sandbox on its path,
// an unconfined one after a sandboxed one throws the spare's sandbox away.
// The same on a large workspace: 100,000 files, 50 repositories nested in it and 20 submodules of
// its own, whose protected paths must be found without walking it on every call. The host's part
// alone is also timed with a change between calls: a commit in the workspace's repository, and a
// nested repository's configuration written.
// Target: the sandbox adds at most 5 ms at the median and 10 ms at p99.
// Arguments: the rounds (200), and a part of the rows' names to run only those.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/bash_tool.h"
#include "tools/login_path.h"
#include "spare_runner.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_config.h"
#include "tools/runner/runner_entry.h"
#include "tools/runner/runner_program.h"
#include "tools/runner/runner_spare.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

using Sandboxed = std::function<std::optional<tools::BashExecutionOptions::Sandbox>()>;

// One call; its time includes what the host does for its sandbox before it (the policy: the
// paths to hide and protect, the workspace's repositories among them).
double call_ms(const std::string& command, const fs::path& ws, const fs::path& scratch,
               const Sandboxed& sandbox) {
  tools::BashExecutionOptions o;
  o.session_id = "bench";
  o.tool_call_id = "call";
  o.command_shell_id = "bash";
  bench::spare_ready();
  const auto start = Clock::now();
  o.sandbox = sandbox();
  auto r = tools::tool_bash(o, nlohmann::json{{"command", command}}, ws, scratch);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r || (*r)["exitCode"] != 0) {
    std::fprintf(stderr, "tool_bash failed: %s\n",
                 r ? r->dump().c_str() : (r.error().code + ": " + r.error().message).c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  tools::run_as_tool_runner_when_asked(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), true)) {
    std::printf("sandbox unavailable here: %s\n", cause->c_str());
    return 0;
  }
  const fs::path base = fs::path("/var/tmp") / ("velt-bench-sandbox-" + std::to_string(::getpid()));
  const fs::path ws = base / "ws", data = base / "data", scratch = data / "scratch" / "s";
  fs::create_directories(ws / "tree");
  fs::create_directories(scratch);
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(ws / "tree" / std::to_string(d));
    for (int f = 0; f < 50; ++f)
      std::ofstream(ws / "tree" / std::to_string(d) / (std::to_string(f) + ".txt")) << "x\n";
  }
  (void)tools::shell::user_login_path();
  tools::set_tool_runner_folder(fs::path(VELT_TOOL_RUNNER_BIN).parent_path());
  tools::enable_runner_spare(true);

  // The large workspace: a repository with 20 submodules and 50 nested repositories, 100,000
  // files in all, made by git as a user's would be.
  const fs::path large = base / "large";
  auto sh = [](const std::string& cmd) {
    const std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the large workspace: %s\n", cmd.c_str());
      std::exit(1);
    }
  };
  const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b "
                          "-c user.email=b@e -c protocol.file.allow=always";
  sh(git + " init -q " + (base / "lib").string() + " && " + git + " -C " + (base / "lib").string() +
     " commit -q --allow-empty -m l");
  sh(git + " init -q " + large.string() + " && " + git + " -C " + large.string() +
     " commit -q --allow-empty -m w");
  for (int i = 0; i < 20; ++i)
    sh("cd " + large.string() + " && " + git + " submodule add -q " + (base / "lib").string() +
       " subs/s" + std::to_string(i));
  for (int i = 0; i < 50; ++i)
    sh(git + " init -q " + (large / "nested" / std::to_string(i % 5) / ("r" + std::to_string(i))).string());
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = large / "files" / std::to_string(d / 50) / std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / (std::to_string(f) + ".txt")) << "x\n";
  }

  auto boxed = [&](const fs::path& workspace, bool network) -> Sandboxed {
    return [workspace, network, &scratch, &data] {
      tools::SandboxSetting setting;
      setting.network = network;
      auto runner = tools::build_runner_sandbox("workspace-write", setting, {workspace, scratch, data});
      if (!runner) std::exit(1);
      tools::BashExecutionOptions::Sandbox sandbox;
      sandbox.level = "workspace-write";
      sandbox.network = network;
      sandbox.runner = *runner;
      return std::optional(std::move(sandbox));
    };
  };
  const Sandboxed unconfined = [] { return std::nullopt; };
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 200;
  std::printf("Bash calls through tool_bash, %d of each, sandboxed and off taking turns two at a "
              "time\n", rounds);
  std::printf("%-34s %10s %10s %10s %10s %12s %12s\n", "command", "off p50", "off p99", "sbx p50",
              "sbx p99", "added p50", "added p99");
  struct Switched {
    std::string row;
    std::vector<double> off, on;  // each the first call after the other side's
  };
  std::vector<Switched> switched;
  struct Row {
    std::string command;
    fs::path workspace;
    bool network;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"true", ws, true, "true"},
      {"true", ws, false, "true (net off)"},
      {"find tree -type f | wc -l", ws, true, "find tree -type f | wc -l"},
      {"find tree -type f | wc -l", ws, false, "find tree -type f | wc -l (net off)"},
      {"true", large, true, "true (large workspace)"},
  };
  // A second argument keeps the rows whose name holds it ("large": the large workspace alone,
  // for a profile).
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Row& row : rows) {
    if (row.name.find(only) == std::string::npos) continue;
    std::vector<double> off, on;
    Switched sw{row.name, {}, {}};
    const Sandboxed sandboxed = boxed(row.workspace, row.network);
    (void)call_ms(row.command, row.workspace, scratch, sandboxed);
    for (int i = 0; i < rounds; ++i) {
      sw.off.push_back(call_ms(row.command, row.workspace, scratch, unconfined));
      off.push_back(call_ms(row.command, row.workspace, scratch, unconfined));
      sw.on.push_back(call_ms(row.command, row.workspace, scratch, sandboxed));
      on.push_back(call_ms(row.command, row.workspace, scratch, sandboxed));
    }
    const double a50 = pct(on, 0.5) - pct(off, 0.5), a99 = pct(on, 0.99) - pct(off, 0.99);
    std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %12.2f %12.2f  %s\n", row.name.c_str(),
                pct(off, 0.5), pct(off, 0.99), pct(on, 0.5), pct(on, 0.99), a50, a99,
                a50 <= 5 && a99 <= 10 ? "met" : "NOT met");
    switched.push_back(std::move(sw));
  }
  // What the host does for a sandboxed call before and after it, alone: the policy (the paths
  // to hide and protect) and the look at what git may have been given; and what a call repeats of
  // a sandbox made ahead, whatever the mounts cost to make: its start record written and read,
  // and a look at each path the sandbox was given (statx, here from outside the sandbox).
  std::printf("\nthe host's part of a sandboxed call, alone (ms), and what the runner repeats of "
              "a sandbox made ahead (its frame read, and a look at each path, here from outside)\n"
              "%-34s %10s %10s %10s %10s %10s %10s %9s\n",
              "workspace", "policy p50", "policy p99", "git p50", "git p99", "frame p50",
              "look p50", "protected");
  // Also with a change between calls, made outside the timing: a commit in the workspace's
  // repository (git writes its folder, nothing git reads to decide what to run), and a nested
  // repository's configuration written (what it protects is read again).
  const std::string commit = git + " -C " + large.string() + " commit -q --allow-empty -m c";
  const std::string configure =
      git + " -C " + (large / "nested" / "0" / "r0").string() + " config user.name n";
  struct PolicyRow {
    const char* name;
    fs::path workspace;
    std::string between;
    int rounds;
  };
  const std::vector<PolicyRow> policy_rows = {
      {"small", ws, "", rounds},
      {"large", large, "", rounds},
      {"large, a commit between", large, commit, std::min(rounds, 50)},
      {"large, a config written between", large, configure, std::min(rounds, 50)},
  };
  for (const auto& [name, workspace, between, row_rounds] : policy_rows) {
    std::vector<double> policy, git_look, frame, look;
    size_t protected_paths = 0;
    for (int i = 0; i < row_rounds; ++i) {
      if (!between.empty()) sh(between);
      const auto t0 = Clock::now();
      std::optional<tools::BashExecutionOptions::Sandbox> sb = boxed(workspace, true)();
      const auto t1 = Clock::now();
      protected_paths = sb->runner->read_only.size();
      const tools::GitBefore before = tools::git_before(*sb->runner, workspace.string());
      (void)tools::git_created(before);
      const auto t2 = Clock::now();
      tools::ToolRunnerStartConfig config;
      config.program = "/bin/bash";
      config.workspace = workspace.string();
      config.sandbox = *sb->runner;
      auto encoded = tools::encode_runner_config(config);
      if (!encoded || !tools::decode_runner_config(*encoded)) std::exit(1);
      const auto t3 = Clock::now();
      for (const auto* list : {&sb->runner->hidden, &sb->runner->read_only, &sb->runner->writable})
        for (const std::string& p : *list) {
          struct statx st {};
          (void)::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MNT_ID, &st);
        }
      const auto t4 = Clock::now();
      policy.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      git_look.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      frame.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      look.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
    }
    std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %9zu\n", name, pct(policy, 0.5),
                pct(policy, 0.99), pct(git_look, 0.5), pct(git_look, 0.99), pct(frame, 0.5),
                pct(look, 0.5), protected_paths);
  }
  std::printf("\nthe first call after the other side's (sandboxed: made on the call's path; off: "
              "the spare's sandbox thrown away)\n");
  std::printf("%-34s %10s %10s %10s %10s\n", "command", "off p50", "off p99", "sbx p50", "sbx p99");
  for (const Switched& sw : switched)
    std::printf("%-34s %10.2f %10.2f %10.2f %10.2f\n", sw.row.c_str(), pct(sw.off, 0.5),
                pct(sw.off, 0.99), pct(sw.on, 0.5), pct(sw.on, 0.99));
  tools::enable_runner_spare(false);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
