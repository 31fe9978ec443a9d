// Runners that guard the jobs their commands left, through the shipped host over real pipes.
//
//   idle: 50 Bash calls each leave one `sleep` running in their group apart from the output, so
//         50 runners stay on as their groups' guardians. The calls take turns among three shapes
//         of job: the command's own job, a grandchild job whose parent (a subshell) has ended,
//         and a job whose parent has left the group (setsid) and lives on, so that the job is
//         not the runner's child. Their CPU time together over 5 s while the jobs sleep, as a
//         share of one core, from /proc/<pid>/stat (utime + stime, clock ticks) and
//         /proc/<pid>/schedstat (nanoseconds on a processor). Target: at most 2 %.
//   exit: the job of one guardian is killed; the time until the guardian has ended (a zombie,
//         or already reaped by the host), and until the host has reaped it, looked at every
//         0.2 ms. 10 rounds of each shape. Target: ended within 100 ms.
//   end:  the host's input is closed; every runner and job of the calls must be gone.
// The host's own CPU time over the same 5 s is printed beside the guardians' for scale.
// GUARDIANS=<n> changes the number of calls (default 50); SETTLE_S=<s> the wait between the last
// call and the measure (default 2 s; a guardian also looks at its group now and then, most often
// in the first seconds, see tools/runner.h).
#include <signal.h>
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

namespace {

namespace fs = std::filesystem;
using bench::die;
using Clock = std::chrono::steady_clock;

struct Stat {
  char state = '?';
  long pgrp = 0;
  unsigned long long ticks = 0;  // utime + stime
};

// /proc/<pid>/stat; false when the process is gone.
bool read_stat(pid_t pid, Stat& out) {
  auto text = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text || text->empty()) return false;
  const std::string line = text->substr(0, text->find('\n'));
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() < 13) return false;
  out.state = fields[0][0];
  out.pgrp = std::stol(fields[2]);
  out.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);  // fields 14 and 15 of stat
  return true;
}

// Nanoseconds the process has run on a processor, all its threads together (0 when gone).
unsigned long long run_ns(pid_t pid) {
  unsigned long long sum = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto text = platform::read_file(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (text && std::sscanf(text->c_str(), "%llu", &ns) == 1) sum += ns;
  }
  return sum;
}

bool live(pid_t pid) {
  Stat st;
  return read_stat(pid, st) && st.state != 'Z' && st.state != 'X';
}

// Live processes of any of the groups `pgids`.
std::vector<pid_t> live_in_groups(const std::vector<pid_t>& pgids) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat st;
    const pid_t pid = pid_t(std::stol(name));
    if (read_stat(pid, st) && st.state != 'Z' && st.state != 'X' &&
        std::find(pgids.begin(), pgids.end(), pid_t(st.pgrp)) != pgids.end())
      out.push_back(pid);
  }
  return out;
}

// What a call leaves in its group.
enum class Shape { kJob, kGrandchild, kParentApart };
constexpr const char* kShapeNames[] = {"job", "grandchild job", "job under a parent apart"};
// Each command prints the runner's pid, the job's and the parent's apart from the group (0 for
// none); $PPID is the top shell's parent, the runner, even in a subshell.
constexpr const char* kShapeCommands[] = {
    "sleep 600 >/dev/null 2>&1 & echo $PPID $! 0",
    "( sleep 600 >/dev/null 2>&1 & echo $PPID $! 0 )",
    "( sleep 600 >/dev/null 2>&1 & echo $PPID $! $BASHPID; exec setsid sleep 601 >/dev/null "
    "2>&1 ) &",
};

struct Guarded {
  Shape shape = Shape::kJob;
  pid_t runner = 0;  // leads the group
  pid_t job = 0;
  pid_t apart = 0;  // the job's parent that left the group (kParentApart), killed by the bench
};

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("velt-bench-guard-" + std::to_string(::getpid()));
  std::unique_ptr<bench::HostOverPipes> host;
  std::string session;
  int calls = 0;

  Fixture() {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "ws");
    host = std::make_unique<bench::HostOverPipes>(dir / "data", dir / "home");
    session = bench::open_tool_session(*host, fs::canonical(dir / "ws").string());
  }
  ~Fixture() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One call that leaves a sleep running in its group, as `shape` has it.
  Guarded leave_job(Shape shape) {
    nlohmann::json params = {{"sessionId", session},
                             {"toolCallId", "g" + std::to_string(++calls)},
                             {"toolName", "Bash"},
                             {"args", {{"command", kShapeCommands[int(shape)]}}},
                             {"mode", "agent"},
                             {"expectedCommandShellId", "bash"},
                             {"expectedCommandShellDialect", "posix"}};
    nlohmann::json r = host->call("tools.execute", params);
    if (!r.value("ok", false)) die("Bash failed: " + r.dump());
    std::istringstream out(r["content"]["stdout"].get<std::string>());
    Guarded g{.shape = shape};
    out >> g.runner >> g.job >> g.apart;
    if (g.runner <= 0 || g.job <= 0 || g.apart < 0) die("no pids in " + r.dump());
    return g;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const int n = std::getenv("GUARDIANS") ? std::atoi(std::getenv("GUARDIANS")) : 50;
  const long hz = ::sysconf(_SC_CLK_TCK);
  auto fixture = std::make_unique<Fixture>();
  Fixture& f = *fixture;
  std::vector<Guarded> guarded;
  std::vector<pid_t> groups;
  for (int i = 0; i < n; ++i) {
    guarded.push_back(f.leave_job(Shape(i % 3)));
    groups.push_back(guarded.back().runner);
  }
  // The parents apart are nobody's charge: the bench ends them, whatever happens.
  struct KillApart {
    const std::vector<Guarded>& guarded;
    ~KillApart() {
      for (const Guarded& g : guarded)
        if (g.apart > 0) ::kill(g.apart, SIGKILL);
    }
  } kill_apart{guarded};
  // Past the start-up of every guardian (and the first looks at what is left).
  const int settle_s = std::getenv("SETTLE_S") ? std::atoi(std::getenv("SETTLE_S")) : 2;
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  for (const Guarded& g : guarded)
    if (!live(g.runner) || !live(g.job) || (g.apart > 0 && !live(g.apart)))
      die("a guardian or its job is gone before the measure");

  // idle
  auto sample = [&](unsigned long long& ticks, unsigned long long& ns) {
    ticks = ns = 0;
    for (const Guarded& g : guarded) {
      Stat st;
      if (read_stat(g.runner, st)) ticks += st.ticks;
      ns += run_ns(g.runner);
    }
  };
  unsigned long long t0 = 0, n0 = 0, t1 = 0, n1 = 0;
  Stat h0, h1;
  read_stat(f.host->pid(), h0);
  const unsigned long long hn0 = run_ns(f.host->pid());
  sample(t0, n0);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  sample(t1, n1);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  read_stat(f.host->pid(), h1);
  const unsigned long long hn1 = run_ns(f.host->pid());
  const double tick_pct = 100.0 * double(t1 - t0) / double(hz) / secs;
  const double ns_pct = 100.0 * double(n1 - n0) / 1e9 / secs;
  std::printf(
      "idle: %d guardians, %d s after the last call, over %.2f s: %llu ticks (utime+stime, %ld/s) "
      "= %.3f %% of one core; "
      "%llu ns on a processor = %.4f %% of one core (%.5f %% each) -- target <= 2 %%: %s\n",
      n, settle_s, secs, t1 - t0, hz, tick_pct, n1 - n0, ns_pct, ns_pct / n,
      std::max(tick_pct, ns_pct) <= 2.0 ? "met" : "NOT met");
  std::printf("      the host itself meanwhile: %llu ticks, %llu ns = %.4f %% of one core\n",
              h1.ticks - h0.ticks, hn1 - hn0, 100.0 * double(hn1 - hn0) / 1e9 / secs);

  // exit
  std::vector<double> ended_ms[3], reaped_ms[3];
  const int rounds = std::min<int>(30, int(guarded.size()));
  for (int i = 0; i < rounds; ++i) {
    const Guarded& g = guarded[size_t(i)];
    const auto killed = Clock::now();
    if (::kill(g.job, SIGKILL) != 0) die("kill job");
    bool ended = false;
    for (;;) {
      Stat st;
      const bool there = read_stat(g.runner, st);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
      if (!ended && (!there || st.state == 'Z')) {
        ended = true;
        ended_ms[int(g.shape)].push_back(ms);
      }
      if (!there) {
        reaped_ms[int(g.shape)].push_back(ms);
        break;
      }
      if (ms > 10000) die("a guardian stayed 10 s after its job's end");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  for (int shape = 0; shape < 3; ++shape) {
    const std::vector<double>& ended = ended_ms[shape];
    const std::vector<double>& reaped = reaped_ms[shape];
    if (ended.empty()) continue;
    const double worst = *std::max_element(ended.begin(), ended.end());
    std::printf(
        "exit: %zu guardians of a %s, the job killed: ended after p50 %.2f ms, p90 %.2f ms, max "
        "%.2f ms; reaped by the host after p50 %.2f ms, max %.2f ms -- target <= 100 ms: %s\n",
        ended.size(), kShapeNames[shape], percentile(ended, 0.5), percentile(ended, 0.9), worst,
        percentile(reaped, 0.5), *std::max_element(reaped.begin(), reaped.end()),
        worst <= 100.0 ? "met" : "NOT met");
  }

  // end
  fixture.reset();  // closes the host's input and reaps it
  const auto ended_at = Clock::now();
  std::vector<pid_t> left;
  do {
    left = live_in_groups(groups);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (Clock::now() - ended_at < std::chrono::seconds(5));
  std::printf(
      "end: host ended by end of input; processes of the calls' groups left after %.1f ms: %zu\n",
      std::chrono::duration<double, std::milli>(Clock::now() - ended_at).count(), left.size());
  for (pid_t p : left) ::kill(p, SIGKILL);
  return left.empty() ? 0 : 1;
}
