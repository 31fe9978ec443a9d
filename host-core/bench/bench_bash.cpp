// The Bash tool against running the same command directly.
//
//   start:  tool_bash running ":" (runner child, then bash -lc :) against posix_spawn of
//           bash -lc : and a wait. Target: the tool adds at most 2 ms (medians). As in serve
//           mode the runner is the runner program (velt-tool-runner) and a spare runner waits;
//           each call is timed once it is ready, as it is between an agent's calls, which come
//           seconds apart. For comparison, in the same run: the same with the host program as
//           the runner (velt-host-core --internal-tool-runner, the host's fallback when the
//           runner program is missing), and calls whose runner is started on the spot (no
//           spare) from either program, with the CPU time of the runner and its command.
//   output: 64 MiB of output through the tool (capture, notifications drained by another
//           thread, the final cut) against the same bash -lc command writing into a pipe that is
//           read and thrown away. Target: at least half the rate.
// With the argument "start", only the start figures are taken.
// The two sides of each figure run interleaved, so a load change on the machine hits both.
// Login shells run with an empty home folder, so the figures are not those of the user's
// start-up files. Like the host, this program is also the runner child when started with
// --internal-tool-runner (the tool's fallback when it finds no runner program).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/io.h"
#include "runtime/queue.h"
#include "tools/bash_tool.h"
#include "tools/login_path.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_entry.h"
#include "tools/runner/runner_program.h"
#include "tools/runner/runner_spare.h"
#include "tools/shell.h"
#include "spare_runner.h"
#include "timing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOutputBytes = 64u << 20;
const std::string kOutputCommand =
    "yes 'a line of output from a build tool, 48 bytes' | head -c " + std::to_string(kOutputBytes);

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// posix_spawn of bash -lc <command>, standard output into a pipe read to nothing (when
// `read_output`), else to the null device; returns the bytes read.
size_t direct(const std::string& bash, const std::string& command, bool read_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (read_output)
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(bash.c_str()), const_cast<char*>("-lc"),
                             const_cast<char*>(command.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, bash.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  size_t total = 0;
  static std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    total += size_t(n);
  }
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return total;
}

// One tool call; with `stream`, notifications go to a queue that another thread drains.
nlohmann::json tool(const std::string& command, const std::filesystem::path& ws, bool stream,
                    size_t* notified_bytes = nullptr) {
  tools::BashExecutionOptions o;
  o.session_id = "bench";
  o.tool_call_id = "call";
  o.command_shell_id = "bash";
  std::thread drainer;
  size_t drained = 0;
  if (stream) {
    auto [tx, rx] = runtime::make_queue<std::string>();
    o.notifications = std::move(tx);
    drainer = std::thread([rx = std::move(rx), &drained]() mutable {
      while (auto line = rx.recv(nullptr)) drained += line->size();
    });
  }
  auto r = tools::tool_bash(o, nlohmann::json{{"command", command}}, ws, ws / "scratch");
  o.notifications.reset();  // closes the queue: the drainer ends
  if (drainer.joinable()) drainer.join();
  if (notified_bytes) *notified_bytes = drained;
  if (!r) {
    std::fprintf(stderr, "tool_bash failed: %s: %s\n", r.error().code.c_str(),
                 r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

// A runner started on the spot (never the spare) with the same command line, its pipes read to
// the end, reaped.
void cold_runner(const std::string& bash, const std::filesystem::path& ws) {
  tools::ToolRunnerStartConfig c;
  c.program = bash;
  c.args = {"-lc", ":"};
  c.workspace = ws.string();
  c.env_path = tools::shell::user_login_path();
  auto frame = tools::encode_runner_config(c);
  if (!frame) std::exit(1);
  auto r = tools::start_unframed_runner();
  if (!r || !runtime::write_all(r->control.get(), *frame)) std::exit(1);
  (void)runtime::read_to_end(r->stdout_pipe.get());
  (void)runtime::read_to_end(r->stderr_pipe.get());
  (void)r->child.wait();
}

// CPU time (user + system) of this process's reaped children so far.
double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The shared objects a runner started from the runner folder `folder` has loaded once it waits
// for its frame (blocked reading its standard input).
size_t shared_objects_of_runner(const std::filesystem::path& folder) {
  tools::set_tool_runner_folder(folder);
  auto r = tools::start_unframed_runner();
  if (!r) std::exit(1);
  const std::string proc = "/proc/" + std::to_string(r->child.pid());
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!bench::reads_stdin(r->child.pid()) && Clock::now() <= until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ifstream maps(proc + "/maps");
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      objects.insert(line.substr(slash));
  }
  return objects.size();  // dropping the runner kills it
}

// As a call between an agent's, which come seconds apart, finds the spare.
void spare_ready() { bench::spare_ready(std::chrono::milliseconds(100)); }

}  // namespace

int main(int argc, char** argv) {
  tools::run_as_tool_runner_when_asked(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  auto bash = tools::shell::find_bash();
  if (!bash) return 1;
  const std::filesystem::path ws =
      std::filesystem::temp_directory_path() / ("bench-bash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(ws / "home");
  // Both sides start a login shell; an empty home folder keeps the user's start-up files (and
  // whatever they run) out of the figures.
  ::setenv("HOME", (ws / "home").c_str(), 1);
  (void)tools::shell::user_login_path();  // probed once per process; not part of a call
  const std::filesystem::path program_folder =
      std::filesystem::path(VELT_TOOL_RUNNER_BIN).parent_path();
  // The host program standing in for the runner program: what the host runs as its runner
  // when the runner program is missing.
  const std::filesystem::path host_folder = ws / "host-as-runner";
  std::filesystem::create_directories(host_folder);
  std::filesystem::create_symlink(VELT_HOST_BIN,
                                  host_folder / std::string(tools::kToolRunnerProgramName));

  // Start-up cost with a spare runner waiting, as in serve mode (a spare is started after the
  // environment above is set, since a runner keeps the environment it started with), from the
  // runner program and then from the host program.
  const int rounds = 60;
  struct StartFigures {
    bench::Timing direct, tool, added;  // added: tool less direct, pair by pair
  };
  auto with_spare = [&](const std::filesystem::path& folder) {
    tools::enable_runner_spare(false);
    tools::set_tool_runner_folder(folder);
    tools::enable_runner_spare(true);
    bench::Timing added;
    auto [d, t] = bench::time_pair_ms(
        rounds, [&] { direct(*bash, ":", false); }, [&] { tool(":", ws, false); }, spare_ready,
        &added);
    return StartFigures{d, t, added};
  };
  const StartFigures lean = with_spare(program_folder);
  const StartFigures self = with_spare(host_folder);
  tools::enable_runner_spare(false);

  // Runners started on the spot; wall time and the CPU time of the runner and its command.
  struct Cold {
    std::vector<double> wall, cpu;
  };
  Cold cold_lean, cold_self, cold_direct;
  for (int i = 0; i < rounds / 3; ++i) {
    auto timed = [](Cold& into, const std::function<void()>& fn) {
      const double c = children_cpu_ms();
      const auto t = Clock::now();
      fn();
      into.wall.push_back(ms_since(t));
      into.cpu.push_back(children_cpu_ms() - c);
    };
    tools::set_tool_runner_folder(program_folder);
    timed(cold_lean, [&] { cold_runner(*bash, ws); });
    tools::set_tool_runner_folder(host_folder);
    timed(cold_self, [&] { cold_runner(*bash, ws); });
    timed(cold_direct, [&] { direct(*bash, ":", false); });
  }
  const size_t objects_lean = shared_objects_of_runner(program_folder);
  const size_t objects_self = shared_objects_of_runner(host_folder);
  tools::set_tool_runner_folder(program_folder);

  const double md = lean.direct.p50, mt = lean.tool.p50;
  std::printf("start  bash -lc : direct posix_spawn+wait  median %.3f ms (p90 %.3f)\n", md,
              lean.direct.p90);
  std::printf("start  tool_bash \":\", spare runner ready   median %.3f ms (p90 %.3f)\n", mt,
              lean.tool.p90);
  std::printf("start  overhead %.3f ms (target <= 2 ms): %s\n", mt - md,
              mt - md <= 2.0 ? "met" : "NOT MET");
  std::printf("start  (overhead pair by pair: median %.3f ms, p90 %.3f ms)\n", lean.added.p50,
              lean.added.p90);
  std::printf("start  (CPU time of the calling thread: direct %.3f ms, tool %.3f ms)\n",
              lean.direct.cpu_p50, lean.tool.cpu_p50);
  std::printf("start  (runner = host program: direct %.3f ms, tool %.3f ms, overhead %.3f ms, "
              "pair by pair %.3f ms)\n",
              self.direct.p50, self.tool.p50, self.tool.p50 - self.direct.p50, self.added.p50);
  std::printf("start  runner started on the spot + bash    median %.3f ms, CPU %.3f ms "
              "(runner = host program: %.3f ms, CPU %.3f ms; bash alone: %.3f ms, CPU %.3f ms)\n",
              median(cold_lean.wall), median(cold_lean.cpu), median(cold_self.wall),
              median(cold_self.cpu), median(cold_direct.wall), median(cold_direct.cpu));
  std::printf("start  shared objects loaded by a runner: %zu (runner = host program: %zu)\n",
              objects_lean, objects_self);

  // "start" as the argument: the start figures only (for profiling them).
  if (argc > 1 && std::string_view(argv[1]) == "start") {
    std::error_code ec;
    std::filesystem::remove_all(ws, ec);
    return 0;
  }

  // Output rate.
  std::vector<double> pipe_rate, tool_rate;
  size_t notified = 0;
  for (int i = 0; i < 6; ++i) {
    auto t = Clock::now();
    const size_t got = direct(*bash, kOutputCommand, true);
    const double d = ms_since(t);
    if (got != kOutputBytes) std::fprintf(stderr, "pipe read %zu bytes\n", got);
    t = Clock::now();
    nlohmann::json r = tool(kOutputCommand, ws, true, &notified);
    const double b = ms_since(t);
    if (r["truncated"] != true) std::fprintf(stderr, "output was not cut\n");
    if (i >= 1) {
      pipe_rate.push_back(double(kOutputBytes) / (1 << 20) / (d / 1000));
      tool_rate.push_back(double(kOutputBytes) / (1 << 20) / (b / 1000));
    }
  }
  const double mp = median(pipe_rate), mtr = median(tool_rate);
  std::printf("output 64 MiB into a pipe read to nothing   median %.0f MiB/s\n", mp);
  std::printf("output 64 MiB through tool_bash (streamed)  median %.0f MiB/s (%zu bytes notified)\n",
              mtr, notified);
  std::printf("output ratio %.2f (target >= 0.5): %s\n", mtr / mp, mtr / mp >= 0.5 ? "met" : "NOT MET");

  std::error_code ec;
  std::filesystem::remove_all(ws, ec);
  return 0;
}
