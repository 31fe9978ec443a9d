// Back-to-back Bash `true` calls through the shipped host (serve mode: the runner program, a
// spare runner waiting), on the machine as it is and then with idle processes added: a command
// that leaves nothing behind must cost the same however many processes the machine runs.
//
//   p50:  the tools.execute round trip of each call.
//   CPU:  runner + shell per call: the host's cutime + cstime (the CPU of the children it reaped,
//         each runner with the shell it reaped) over a batch of calls, read once every runner of
//         the batch has been reaped, divided by the calls.
// Target: with 3,000 idle processes added, both within 1.1x of the figures without them.
// The calls run in the shell sandbox (the default); the same build with the sandbox off takes
// turns with it, and the sandboxed p50 over the unconfined one is printed for each condition
// (target: within 1.1x on the busy machine).
//
// BASELINE_HOST=<path to another build's velt-host-core>[:<another>...] measures those builds
// too, their batches taking turns with this build's, so that a load change on the machine hits
// both. CALLS=<n> per batch (default 100), ROUNDS=<n> batches of each build per condition (default
// 4), IDLE=<n> processes added (default 3000).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fail.h"
#include "host_over_pipes.h"
#include "platform/file.h"
#include "proc_stat.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

// Clock ticks of the children `pid` has reaped: cutime + cstime.
unsigned long long reaped_ticks(pid_t pid) {
  bench::Stat st;
  if (!bench::read_stat(pid, st)) die("no stat for the host");
  return st.reaped_ticks;
}

// The children of `pid`, every thread's.
size_t children_of(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto text = platform::read_file(t.path() / "children");
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string w; in >> w;) ++n;
  }
  return n;
}

size_t live_processes() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// Idle processes on the machine for as long as this lives.
struct IdleProcesses {
  std::vector<pid_t> pids;
  explicit IdleProcesses(int n) {
    const char* sleep_bin = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    char arg0[] = "sleep";
    char arg1[] = "3600";
    char* argv[] = {arg0, arg1, nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, sleep_bin, nullptr, nullptr, argv, environ) != 0) {
        stop();
        die("spawn idle process " + std::to_string(i));
      }
      pids.push_back(pid);
    }
  }
  void stop() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    pids.clear();
  }
  ~IdleProcesses() { stop(); }
};

// One host under measure, with the figures of its batches in each condition.
struct Subject {
  std::string name;
  fs::path dir;
  std::unique_ptr<bench::HostOverPipes> host;
  std::string session;
  int calls = 0;
  std::vector<double> ms[2];
  unsigned long long ticks[2] = {0, 0};
  int counted[2] = {0, 0};

  Subject(std::string n, const std::string& bin, bool sandbox_off = false) : name(std::move(n)) {
    static int made = 0;
    dir = fs::temp_directory_path() /
          ("velt-bench-busy-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "ws");
    host = std::make_unique<bench::HostOverPipes>(dir / "data", dir / "home",
                                                  std::vector<std::string>{}, bin);
    session = bench::open_tool_session(*host, fs::canonical(dir / "ws").string());
    if (sandbox_off) host->call("settings.set", {{"shellSandbox", {{"mode", "off"}}}});
  }
  ~Subject() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void call_true() {
    nlohmann::json params = {{"sessionId", session},
                             {"toolCallId", "t" + std::to_string(++calls)},
                             {"toolName", "Bash"},
                             {"args", {{"command", "true"}}},
                             {"mode", "agent"},
                             {"expectedCommandShellId", "bash"},
                             {"expectedCommandShellDialect", "posix"}};
    nlohmann::json r = host->call("tools.execute", params);
    if (!r.value("ok", false) || r["content"].value("exitCode", -1) != 0)
      die("Bash true failed: " + r.dump());
  }

  // Waits until every runner but the waiting spare has been reaped by the host.
  void settle() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (children_of(host->pid()) > 1) {
      if (Clock::now() > deadline) die(name + ": runners not reaped within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void batch(int condition, int n) {
    settle();
    const unsigned long long t0 = reaped_ticks(host->pid());
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      call_true();
      ms[condition].push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    settle();
    ticks[condition] += reaped_ticks(host->pid()) - t0;
    counted[condition] += n;
  }

  double p50(int condition) const {
    std::vector<double> v = ms[condition];
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double cpu_ms(int condition, long hz) const {
    return 1000.0 * double(ticks[condition]) / double(hz) / double(counted[condition]);
  }
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const int calls = env_int("CALLS", 100);
  const int rounds = env_int("ROUNDS", 4);
  const int idle = env_int("IDLE", 3000);
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::vector<std::unique_ptr<Subject>> subjects;
  subjects.push_back(std::make_unique<Subject>("this build", VELT_HOST_BIN));
  subjects.push_back(std::make_unique<Subject>("this build, sandbox off", VELT_HOST_BIN, true));
  if (const char* bases = std::getenv("BASELINE_HOST")) {
    std::istringstream list(bases);
    for (std::string base; std::getline(list, base, ':');) {
      if (!base.empty()) subjects.push_back(std::make_unique<Subject>("baseline " + base, base));
    }
  }
  // Past start-up, and the first spare in place.
  for (auto& s : subjects) {
    for (int i = 0; i < 10; ++i) s->call_true();
  }

  size_t processes[2] = {0, 0};
  processes[0] = live_processes();
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : subjects) s->batch(0, calls);
  }
  {
    IdleProcesses added(idle);
    processes[1] = live_processes();
    for (int r = 0; r < rounds; ++r) {
      for (auto& s : subjects) s->batch(1, calls);
    }
  }

  std::printf("Bash `true` through the host, %d calls per build and condition, back to back\n",
              calls * rounds);
  for (const auto& s : subjects) {
    const double p_ratio = s->p50(1) / s->p50(0);
    const double c_ratio = s->cpu_ms(1, hz) / s->cpu_ms(0, hz);
    std::printf(
        "%s:\n"
        "  %zu processes on the machine: p50 %.2f ms, runner + shell CPU %.2f ms per call\n"
        "  %zu processes (%d idle added): p50 %.2f ms, runner + shell CPU %.2f ms per call\n"
        "  with them / without: p50 %.2fx, CPU %.2fx -- target <= 1.1x: %s\n",
        s->name.c_str(), processes[0], s->p50(0), s->cpu_ms(0, hz), processes[1], idle, s->p50(1),
        s->cpu_ms(1, hz), p_ratio, c_ratio, p_ratio <= 1.1 && c_ratio <= 1.1 ? "met" : "NOT met");
  }
  const Subject& boxed = *subjects[0];
  const Subject& off = *subjects[1];
  for (int c = 0; c < 2; ++c)
    std::printf("sandboxed / off, %s: p50 %.2f / %.2f ms = %.2fx, CPU %.2f / %.2f ms -- target <= 1.1x "
                "(busy): %s\n",
                c == 0 ? "machine as it is" : "idle processes added", boxed.p50(c), off.p50(c),
                boxed.p50(c) / off.p50(c), boxed.cpu_ms(c, hz), off.cpu_ms(c, hz),
                c == 0 ? "-" : (boxed.p50(c) / off.p50(c) <= 1.1 ? "met" : "NOT met"));
  return 0;
}
