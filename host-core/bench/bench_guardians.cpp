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
//   members: one more call leaves 2,000 jobs in its group under a parent that has left it
//         (setsid), so that none is the runner's child, and one job that is, killed once the
//         others stand. The guardian's CPU time while it finds them after that job's end, then
//         over 5 s while they wait (target: at most 1 % of a core), then while 1,999
//         of them end one by one, about 3 ms apart (target: at most 0.3 s in all); then the
//         time until it has ended after the last one's end (target: within 100 ms).
//   end:  the host's input is closed; every runner and job of the calls must be gone.
// The host's own CPU time over the same 5 s is printed beside the guardians' for scale.
// GUARDIANS=<n> changes the number of calls (default 50); SETTLE_S=<s> the wait between the last
// call and the measure (default 2 s; a guardian also looks at its group now and then, most often
// in the first seconds, see tools/runner/runner.h); MEMBERS=<n> the jobs of the members call
// (default 2000); HOST_BIN=<path> measures another build's velt-host-core (its runner program
// beside it).
#include <signal.h>
#include <sys/prctl.h>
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

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::read_stat;
using bench::run_ns;
using bench::Stat;
using Clock = std::chrono::steady_clock;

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
    const char* bin = std::getenv("HOST_BIN");
    host = std::make_unique<bench::HostOverPipes>(dir / "data", dir / "home",
                                                  std::vector<std::string>{},
                                                  bin != nullptr ? bin : VELT_HOST_BIN);
    session = bench::open_tool_session(*host, fs::canonical(dir / "ws").string());
  }
  ~Fixture() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One Bash call of `command`, which must succeed; its standard output.
  std::string bash(const std::string& command) {
    nlohmann::json params = {{"sessionId", session},
                             {"toolCallId", "g" + std::to_string(++calls)},
                             {"toolName", "Bash"},
                             {"args", {{"command", command}}},
                             {"mode", "agent"},
                             {"expectedCommandShellId", "bash"},
                             {"expectedCommandShellDialect", "posix"}};
    nlohmann::json r = host->call("tools.execute", params);
    if (!r.value("ok", false)) die("Bash failed: " + r.dump());
    return r["content"]["stdout"].get<std::string>();
  }

  // One call that leaves a sleep running in its group, as `shape` has it.
  Guarded leave_job(Shape shape) {
    const std::string printed = bash(kShapeCommands[int(shape)]);
    std::istringstream out(printed);
    Guarded g{.shape = shape};
    out >> g.runner >> g.job >> g.apart;
    if (g.runner <= 0 || g.job <= 0 || g.apart < 0) die("no pids in " + printed);
    return g;
  }
};

// Open descriptors of `pid` (a guardian holds one for each member apart it watches).
size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The pids in `file`, one a line.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  auto text = platform::read_file(file);
  if (!text) return out;
  std::istringstream in(*text);
  for (long p = 0; in >> p;) out.push_back(pid_t(p));
  return out;
}

// Waits for `done` for up to `limit`, looking every millisecond; ends the bench with `what`.
template <typename Cond>
void await(Cond done, std::chrono::seconds limit, const std::string& what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) die("waited too long for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // What the calls leave behind comes back here once its parents have ended, and is collected
  // here, rather than by an init that may never collect it (as the members' zombies would be).
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) die("PR_SET_CHILD_SUBREAPER");
  struct CollectOrphans {
    ~CollectOrphans() {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (::waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } collect_orphans;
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
  // The parents apart (and later the members call's processes) are nobody's charge: the bench
  // ends them, whatever happens.
  struct Strays {
    std::vector<pid_t> pids;
    ~Strays() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } strays;
  for (const Guarded& g : guarded)
    if (g.apart > 0) strays.pids.push_back(g.apart);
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

  // members
  const int members = std::getenv("MEMBERS") ? std::atoi(std::getenv("MEMBERS")) : 2000;
  const fs::path marks = f.dir / "members";
  fs::create_directories(marks);
  const std::string m = (marks / "members").string(), a = (marks / "apart").string();
  const std::string held = (marks / "holder").string();
  // A job of the group that is the runner's own child holds it until the shape stands; its end
  // then wakes the runner, which looks at once and then ever less often, as after any end.
  std::istringstream runner_out(
      f.bash("sleep 600 >/dev/null 2>&1 & echo $! > '" + held + "'; ( for i in $(seq " +
             std::to_string(members) + "); do sleep 600 >/dev/null 2>&1 & echo $! >> '" + m +
             "'; done; echo $BASHPID > '" + a + ".tmp'; mv '" + a + ".tmp' '" + a +
             "'; exec setsid sleep 601 ) >/dev/null 2>&1 </dev/null & echo $PPID"));
  Guarded many{.shape = Shape::kParentApart};
  runner_out >> many.runner;
  if (many.runner <= 0) die("no runner pid for the members call");
  groups.push_back(many.runner);
  await([&] { return pids_in(a).size() == 1; }, std::chrono::seconds(120), "the members started");
  many.apart = pids_in(a)[0];
  for (const std::string& file : {m, a, held}) {
    for (pid_t p : pids_in(file)) strays.pids.push_back(p);
  }
  await(
      [&] {
        Stat st;
        return read_stat(many.apart, st) && st.pgrp == many.apart;
      },
      std::chrono::seconds(10), "the parent apart to leave the group");
  const std::vector<pid_t> member_pids = pids_in(m);
  if (member_pids.size() != size_t(members)) die("not every member pid written");
  const unsigned long long found_from = run_ns(many.runner);
  const auto stood = Clock::now();
  if (pids_in(held).size() != 1 || ::kill(pids_in(held)[0], SIGKILL) != 0) die("kill the holder");
  // The guardian holds a pidfd for each member once it has found them.
  await([&] { return open_fds(many.runner) >= size_t(members); }, std::chrono::seconds(30),
        "the guardian to watch every member");
  const double found_after_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stood).count();
  const unsigned long long found_ns = run_ns(many.runner) - found_from;
  Stat ms0, ms1;
  read_stat(many.runner, ms0);
  const unsigned long long mn0 = run_ns(many.runner);
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  read_stat(many.runner, ms1);
  const unsigned long long mn1 = run_ns(many.runner);
  const double idle_secs = std::chrono::duration<double>(Clock::now() - idle_from).count();
  const double idle_pct = std::max(100.0 * double(ms1.ticks - ms0.ticks) / double(hz) / idle_secs,
                                   100.0 * double(mn1 - mn0) / 1e9 / idle_secs);
  std::printf(
      "members: %d jobs of one group under a parent apart: the guardian watched them %.0f ms "
      "after the end of its last child of the group, having spent %.2f ms of CPU\n"
      "         idle over %.2f s from then: %llu ticks, %llu ns = %.3f %% of one core -- target "
      "<= 1 %%: %s\n",
      members, found_after_ms, double(found_ns) / 1e6, idle_secs, ms1.ticks - ms0.ticks, mn1 - mn0,
      idle_pct, idle_pct <= 1.0 ? "met" : "NOT met");

  Stat es0, es1;
  read_stat(many.runner, es0);
  const unsigned long long en0 = run_ns(many.runner);
  const auto ends_from = Clock::now();
  for (size_t i = 0; i + 1 < member_pids.size(); ++i) {
    ::kill(member_pids[i], SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const double ends_secs = std::chrono::duration<double>(Clock::now() - ends_from).count();
  // Every end but the last one's taken: the guardian watches one member.
  await([&] { return open_fds(many.runner) < 16; }, std::chrono::seconds(30),
        "the guardian to drop the ended members");
  read_stat(many.runner, es1);
  const unsigned long long en1 = run_ns(many.runner);
  const double ends_cpu =
      std::max(double(es1.ticks - es0.ticks) / double(hz), double(en1 - en0) / 1e9);
  if (!live(many.runner)) die("the guardian left while a member lived");
  const auto last_killed = Clock::now();
  ::kill(member_pids.back(), SIGKILL);
  await(
      [&] {
        Stat st;
        return !read_stat(many.runner, st) || st.state == 'Z';
      },
      std::chrono::seconds(10), "the guardian to end after the last member");
  const double last_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - last_killed).count();
  std::printf(
      "         %zu ended one by one over %.2f s: the guardian spent %.3f s of CPU (%llu ticks, "
      "%llu ns) -- target <= 0.3 s: %s\n"
      "         the last one's end: the guardian ended after %.2f ms -- target <= 100 ms: %s\n",
      member_pids.size() - 1, ends_secs, ends_cpu, es1.ticks - es0.ticks, en1 - en0,
      ends_cpu <= 0.3 ? "met" : "NOT met", last_ms, last_ms <= 100.0 ? "met" : "NOT met");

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
