// `tools.execute` through the shipped host over real pipes, against doing the same work directly,
// in the same run. The session is in permission mode "auto", so no call asks.
//
//   bash: Bash ":" through the host (request line, pipeline, runner, `bash -lc :`, response line)
//         against posix_spawn of `bash -lc :` and a wait. Target: the host adds at most 3 ms.
//   read: Read of a 1,000-line file through the host against tools::tool_read in this process.
//         Target: the host adds at most 1 ms.
// Google Benchmark reports each side; the figures that decide the targets are the medians of the
// pairwise differences (the two sides run alternately, so load changes hit both alike), printed
// after the benchmark table. Login shells run with an empty home folder on both sides, and in
// the same environment: the host's command gets the host's own (plus its scratch folder and the
// login PATH), so the direct shell gets the environment the host was started with. Different
// variables make bash do different work (a UTF-8 locale, for one, has it load the locale files),
// which is not the host's cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fail.h"
#include "host_over_pipes.h"
#include "timing.h"
#include "tools/read_tool.h"

extern char** environ;

namespace {

using bench::die;

namespace fs = std::filesystem;
using nlohmann::json;

using bench::HostOverPipes;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("velt-bench-exec-" + std::to_string(::getpid()));
  fs::path data = dir / "data";
  fs::path home = dir / "home";
  fs::path ws = dir / "ws";
  std::unique_ptr<HostOverPipes> host;
  std::string session;
  uint64_t calls = 0;
  // The host's environment, which the direct shell gets too.
  std::vector<std::string> env_text;
  std::vector<char*> envp;

  Fixture() {
    fs::create_directories(data);
    fs::create_directories(home);
    fs::create_directories(ws);
    ws = fs::canonical(ws);
    std::ofstream file(ws / "lines.txt");
    for (int i = 1; i <= 1000; ++i) file << "line " << i << " of the file read by the benchmark\n";
    file.close();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("QUOR_AGENT_DATA_DIR=") || kv.starts_with("HOME=") ||
          kv.starts_with("SPDLOG_LEVEL="))
        continue;
      env_text.emplace_back(kv);
    }
    env_text.push_back("QUOR_AGENT_DATA_DIR=" + data.string());
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("SPDLOG_LEVEL=warn");
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The same environment as env_text above.
    host = std::make_unique<HostOverPipes>(data, home);
    session = open_tool_session(*host, ws.string());
  }
  ~Fixture() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string execute(const std::string& tool, const json& args) {
    json params = {{"sessionId", session},
                   {"toolCallId", "c" + std::to_string(++calls)},
                   {"toolName", tool},
                   {"args", args},
                   {"mode", "agent"}};
    if (tool == "Bash") {
      params["expectedCommandShellId"] = "bash";
      params["expectedCommandShellDialect"] = "posix";
    }
    std::string r = host->call_raw("tools.execute", params);
    // A failed call carries "isError"; a successful one never does, whatever its content holds.
    if (r.find("\"isError\":true") != std::string::npos &&
        r.find("\"ok\":true") == std::string::npos)
      die(tool + " failed: " + r.substr(0, 400));
    benchmark::DoNotOptimize(r);
    return r;
  }

  void bash_direct() const {
    static std::string bash = "/bin/bash", lc = "-lc", colon = ":";
    char* argv[] = {bash.data(), lc.data(), colon.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
      die("spawn bash");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // The same work as the host's Read: with a hashline context, so the read is recorded.
  void read_in_process() const {
    static const auto store = tools::hashline::store::HashlineStore::create();
    auto r = tools::tool_read(ws, std::nullopt, json{{"path", "lines.txt"}}, false,
                              tools::hashline::store::HashlineContext{"bench", store});
    if (!r) die("tool_read failed");
    benchmark::DoNotOptimize(r);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The host starts a spare runner once a Bash call's runner has ended; a pause lets it be ready,
// as it is between an agent's calls.
// BENCH_SETTLE_MS changes the pause (default 30 ms).
void settle() {
  static const int ms =
      std::getenv("BENCH_SETTLE_MS") ? std::atoi(std::getenv("BENCH_SETTLE_MS")) : 30;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void BM_BashThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    settle();
    state.ResumeTiming();
    fixture().execute("Bash", {{"command", ":"}});
  }
}
void BM_BashSpawnDirect(benchmark::State& state) {
  for (auto _ : state) fixture().bash_direct();
}
void BM_ReadThroughHost(benchmark::State& state) {
  for (auto _ : state) fixture().execute("Read", {{"path", "lines.txt"}});
}
void BM_ReadInProcess(benchmark::State& state) {
  for (auto _ : state) fixture().read_in_process();
}

BENCHMARK(BM_BashThroughHost)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_BashSpawnDirect)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ReadThroughHost)->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK(BM_ReadInProcess)->Unit(benchmark::kMillisecond)->Iterations(1000);

void report(const char* what, int runs, const std::function<void()>& direct,
            const std::function<void()>& via_host, const std::function<void()>& pause,
            double target_ms) {
  bench::Timing added;
  auto [d, h] = bench::time_pair_ms(runs, direct, via_host, pause, &added);
  std::printf(
      "%s: direct p50 %.3f ms, through the host p50 %.3f ms; the host adds p50 %.3f ms "
      "(p90 %.3f) -- target <= %.1f ms: %s\n",
      what, d.p50, h.p50, added.p50, added.p90, target_ms,
      added.p50 <= target_ms ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  report(
      "Bash \":\"", 200, [&] { f.bash_direct(); },
      [&] {
        f.execute("Bash", {{"command", ":"}});
      },
      settle, 3.0);
  report(
      "Read of 1,000 lines", 1000, [&] { f.read_in_process(); },
      [&] {
        f.execute("Read", {{"path", "lines.txt"}});
      },
      {}, 1.0);
  benchmark::Shutdown();
  return 0;
}
