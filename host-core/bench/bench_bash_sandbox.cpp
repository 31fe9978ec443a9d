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
// Target: the sandbox adds at most 5 ms at the median and 10 ms at p99.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/bash_tool.h"
#include "tools/login_path.h"
#include "spare_runner.h"
#include "tools/runner.h"
#include "tools/runner_entry.h"
#include "tools/runner_program.h"
#include "tools/runner_spare.h"
#include "tools/sandbox_policy.h"
#include "tools/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double call_ms(const std::string& command, const fs::path& ws, const fs::path& scratch,
               const std::optional<tools::BashExecutionOptions::Sandbox>& sandbox) {
  tools::BashExecutionOptions o;
  o.session_id = "bench";
  o.tool_call_id = "call";
  o.command_shell_id = "bash";
  o.sandbox = sandbox;
  bench::spare_ready();
  const auto start = Clock::now();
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

  auto boxed = [&](bool network) {
    tools::SandboxSetting setting;
    setting.network = network;
    auto runner = tools::build_runner_sandbox("workspace-write", setting, {ws, scratch, data});
    if (!runner) std::exit(1);
    tools::BashExecutionOptions::Sandbox sandbox;
    sandbox.level = "workspace-write";
    sandbox.network = network;
    sandbox.runner = *runner;
    return sandbox;
  };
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
  for (const std::string command : {"true", "find tree -type f | wc -l"}) {
    for (bool network : {true, false}) {
      const std::string row = command + (network ? "" : " (net off)");
      std::vector<double> off, on;
      Switched sw{row, {}, {}};
      (void)call_ms(command, ws, scratch, boxed(network));
      for (int i = 0; i < rounds; ++i) {
        sw.off.push_back(call_ms(command, ws, scratch, std::nullopt));
        off.push_back(call_ms(command, ws, scratch, std::nullopt));
        sw.on.push_back(call_ms(command, ws, scratch, boxed(network)));
        on.push_back(call_ms(command, ws, scratch, boxed(network)));
      }
      const double a50 = pct(on, 0.5) - pct(off, 0.5), a99 = pct(on, 0.99) - pct(off, 0.99);
      std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %12.2f %12.2f  %s\n", row.c_str(),
                  pct(off, 0.5), pct(off, 0.99), pct(on, 0.5), pct(on, 0.99), a50, a99,
                  a50 <= 5 && a99 <= 10 ? "met" : "NOT met");
      switched.push_back(std::move(sw));
    }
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
