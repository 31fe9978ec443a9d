// Whole-host request throughput and latency over real pipes.
//
// Keeps a fixed number of requests in flight against the shipped host and, in the same run, a
// minimal line-echo program (this same executable with --echo), so the figures can be read
// against what the pipes themselves cost. Host workloads:
//   handshake  `app.handshake` only (the target figure), after one handshake that waits out the
//              host's start;
//   settings   `settings.get` only, after one handshake;
//   health     `app.health` only, after one handshake;
//   sessions   `session.list` only, after one handshake and 20 sessions made;
//   serial     `settings.get` with one request in flight (the latency of a lone request);
//   mixed      `app.handshake`, `app.health`, `settings.get`, `app.getVersion` in turn, after one
//              handshake (the gate and the double lock of the state);
//   blocked    the handshake stream beside 8 requests asleep in `test.sleep` (testing host), with
//              24 in flight so that the 32 slots are never exceeded.
//
//   bench_host_rpc [--requests N] [--inflight K] [--runs R] [--only WORKLOAD]
//                  [--host PATH] [--test-host PATH] [--base PATH]...
//
// --base (once or more) runs the handshake, settings, health, sessions and serial workloads also
// against other builds of the host in each run (the builds take turns going first), so that a
// change can be read against its baselines under the same load. None of these requests owes a force to the
// device, so they measure what the request path itself costs.
//
// Prints requests/s, p50/p99/max latency, and the host's context switches and CPU time per
// request (from the child's resource usage, all threads, the start and the set-up requests
// included). Targets on the reference machine for the handshake workload: >= 50,000
// requests/s, p99 < 2 ms, >= 0.25x the echo program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The echo program: every input line is written back as it came, one write per line.
int run_echo() {
  static char buf[8192];
  std::string line;
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      if (buf[i] == '\n') {
        size_t done = 0;
        while (done < line.size()) {
          ssize_t w = ::write(1, line.data() + done, line.size() - done);
          if (w <= 0) return 1;
          done += static_cast<size_t>(w);
        }
        line.clear();
      }
    }
  }
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // we write requests here
  int out = -1;  // we read responses here
  std::string pending;  // bytes read but not yet split into lines
};

Child spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    die("posix_spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

void write_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    if (w <= 0) die("write");
    done += static_cast<size_t>(w);
  }
}

// Reads one line (without its line feed); false at end of output or when `until` passes.
bool read_line(Child& c, std::string& line, Clock::time_point until) {
  for (;;) {
    size_t nl = c.pending.find('\n');
    if (nl != std::string::npos) {
      line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<size_t>(n));
  }
}

// Sends one request and waits for the line that answers it.
void call(Child& c, const std::string& id, const std::string& request) {
  write_all(c.in, request);
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (read_line(c, line, until)) {
    if (line.find("\"id\":" + id + ",") != std::string::npos) return;
  }
  std::fprintf(stderr, "no answer to %s\n", request.c_str());
  std::exit(1);
}

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double switches_per_request = -1;  // host only
  double cpu_us_per_request = -1;
  size_t errors = 0;  // answers that were errors (the workloads expect none)
};

const char* const kHandshake = R"("method":"app.handshake","params":{"protocolVersion":11})";
const char* const kSettingsGet = R"("method":"settings.get")";
const char* const kHealth = R"("method":"app.health")";
const char* const kSessionList = R"("method":"session.list")";

// The bodies of a workload's requests, sent in turn.
using Bodies = std::vector<const char*>;

// The request of number i for a workload.
int format_request(char* out, size_t cap, size_t i, const Bodies& bodies) {
  return std::snprintf(out, cap, "{\"jsonrpc\":\"2.0\",\"id\":%zu,%s}\n", i,
                       bodies[i % bodies.size()]);
}

// Drives `requests` requests with `inflight` outstanding; lines without an id below `requests`
// (notifications, answers to setup requests) are skipped.
Figures drive(Child& child, size_t requests, size_t inflight, const Bodies& bodies) {
  std::vector<Clock::time_point> sent(requests);
  std::vector<double> latency_us(requests, -1);
  std::counting_semaphore<1 << 20> window(static_cast<std::ptrdiff_t>(inflight));
  const auto start = Clock::now();
  std::thread sender([&] {
    char line[200];
    for (size_t i = 0; i < requests; ++i) {
      window.acquire();
      int n = format_request(line, sizeof line, i, bodies);
      sent[i] = Clock::now();
      for (int done = 0; done < n;) {
        ssize_t w = ::write(child.in, line + done, n - done);
        if (w <= 0) die("write");
        done += static_cast<int>(w);
      }
    }
  });
  size_t received = 0;
  size_t errors = 0;
  std::string& pending = child.pending;
  char buf[65536];
  size_t pos = 0;
  for (;;) {
    for (;;) {
      size_t nl = pending.find('\n', pos);
      if (nl == std::string::npos) break;
      const auto now = Clock::now();
      size_t at = pending.find("\"id\":", pos);
      if (at != std::string::npos && at < nl) {
        size_t id = std::strtoull(pending.c_str() + at + 5, nullptr, 10);
        if (id < requests && latency_us[id] < 0) {
          const size_t err = pending.find("\"error\":", pos);
          if (err != std::string::npos && err < nl) ++errors;
          latency_us[id] = std::chrono::duration<double, std::micro>(now - sent[id]).count();
          ++received;
          window.release();
        }
      } else if (pending.find("\"method\":", pos) > nl) {
        std::fprintf(stderr, "answer without id: %s\n", pending.substr(pos, nl - pos).c_str());
        std::exit(1);
      }
      pos = nl + 1;
    }
    pending.erase(0, pos);
    pos = 0;
    if (received == requests) break;
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "child output ended after %zu answers\n", received);
      std::exit(1);
    }
    pending.append(buf, static_cast<size_t>(n));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  std::sort(latency_us.begin(), latency_us.end());
  Figures f;
  f.rps = static_cast<double>(requests) / secs;
  f.p50_us = latency_us[requests / 2];
  f.p99_us = latency_us[std::min(requests - 1, requests * 99 / 100)];
  f.max_us = latency_us.back();
  f.errors = errors;
  return f;
}

// Ends the child (closing its input, or killing it) and adds its resource usage to `f`.
void finish(Child& child, Figures& f, size_t requests, bool kill) {
  ::close(child.in);
  if (kill) ::kill(child.pid, SIGKILL);
  // Drain what is left so that the child is never blocked writing.
  char buf[65536];
  while (::read(child.out, buf, sizeof buf) > 0) {
  }
  ::close(child.out);
  int status = 0;
  rusage ru{};
  if (wait4(child.pid, &status, 0, &ru) < 0) die("wait4");
  const double switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  const double cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
                        ru.ru_stime.tv_usec;
  f.switches_per_request = switches / static_cast<double>(requests);
  f.cpu_us_per_request = cpu_us / static_cast<double>(requests);
}

void print(const char* name, const Figures& f) {
  std::printf("%-10s %9.0f req/s  p50 %7.1f us  p99 %7.1f us  max %8.1f us", name, f.rps,
              f.p50_us, f.p99_us, f.max_us);
  if (f.switches_per_request >= 0)
    std::printf("  %5.2f cs/req  %6.1f us cpu/req", f.switches_per_request, f.cpu_us_per_request);
  if (f.errors) std::printf("  (%zu error answers)", f.errors);
  std::printf("\n");
}

std::vector<std::string> host_env(const std::string& root) {
  return {"QUOR_AGENT_DATA_DIR=" + root, "SPDLOG_LEVEL=warn"};
}

std::string fresh_root() {
  char tmpl[] = "/tmp/velt-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) die("mkdtemp");
  return root;
}

// Makes `count` sessions in a project folder of the data root, one request at a time.
void make_sessions(Child& c, const std::string& root, size_t count) {
  const std::string project = root + "/project";
  std::filesystem::create_directories(project);
  for (size_t k = 0; k < count; ++k) {
    const std::string id = "\"mk" + std::to_string(k) + "\"";
    call(c, id,
         "{\"jsonrpc\":\"2.0\",\"id\":" + id +
             ",\"method\":\"session.create\",\"params\":{\"projectPath\":\"" + project +
             "\",\"title\":\"bench " + std::to_string(k) + "\"}}\n");
  }
}

// One workload against `host`: a fresh data root, one answered handshake before the clock starts
// (the host's start, which makes a fresh root's database, is not request throughput), the
// workload's set-up, then `requests` requests of `bodies` with `inflight` outstanding.
Figures run_workload(const std::string& host, const Bodies& bodies, size_t requests,
                     size_t inflight, size_t sessions = 0) {
  const std::string root = fresh_root();
  Child c = spawn_child({host}, host_env(root));
  call(c, "\"setup\"", std::string("{\"jsonrpc\":\"2.0\",\"id\":\"setup\",") + kHandshake + "}\n");
  if (sessions) make_sessions(c, root, sessions);
  Figures f = drive(c, requests, inflight, bodies);
  finish(c, f, requests, false);
  std::filesystem::remove_all(root);
  return f;
}

constexpr size_t kSleepers = 8;

Figures run_blocked(const std::string& test_host, size_t requests, size_t inflight) {
  const std::string root = fresh_root();
  Child c = spawn_child({test_host}, host_env(root));
  call(c, "\"setup\"", std::string("{\"jsonrpc\":\"2.0\",\"id\":\"setup\",") + kHandshake + "}\n");
  std::string sleepers;
  for (size_t k = 0; k < kSleepers; ++k)
    sleepers += "{\"jsonrpc\":\"2.0\",\"id\":\"sleep" + std::to_string(k) +
                "\",\"method\":\"test.sleep\",\"params\":{\"ms\":600000}}\n";
  write_all(c.in, sleepers);
  // Wait until every sleeper is asleep (the testing host announces it; an older host that does
  // not is given two seconds).
  size_t started = 0;
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (started < kSleepers && read_line(c, line, until)) {
    if (line.find("\"test.sleepStarted\"") != std::string::npos) ++started;
  }
  if (started < kSleepers)
    std::printf("           (%zu of %zu sleepers announced themselves)\n", started, kSleepers);
  Figures f = drive(c, requests, std::min(inflight, 32 - kSleepers), Bodies{kHandshake});
  finish(c, f, requests, true);  // the sleepers would hold shutdown for ten minutes
  std::filesystem::remove_all(root);
  return f;
}

Figures run_echo_child(const std::string& self, size_t requests, size_t inflight) {
  Child c = spawn_child({self, "--echo"}, {});
  Figures f = drive(c, requests, inflight, Bodies{kHandshake});
  finish(c, f, requests, false);
  f.switches_per_request = f.cpu_us_per_request = -1;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return run_echo();
  size_t requests = 100000;
  size_t inflight = 32;
  size_t runs = 3;
  std::string only;
  std::string host = VELT_HOST_BIN;
  std::string test_host = VELT_TEST_HOST_BIN;
  std::vector<std::string> bases;  // baseline hosts
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (std::strcmp(key, "--requests") == 0) requests = std::strtoull(value, nullptr, 10);
    else if (std::strcmp(key, "--inflight") == 0) inflight = std::strtoull(value, nullptr, 10);
    else if (std::strcmp(key, "--runs") == 0) runs = std::strtoull(value, nullptr, 10);
    else if (std::strcmp(key, "--only") == 0) only = value;
    else if (std::strcmp(key, "--host") == 0) host = value;
    else if (std::strcmp(key, "--test-host") == 0) test_host = value;
    else if (std::strcmp(key, "--base") == 0) bases.push_back(value);
  }
  if (requests == 0 || inflight == 0) return 2;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  auto wanted = [&](const char* w) { return only.empty() || only == w; };

  std::printf("%zu requests per workload, %zu in flight (blocked: %zu beside %zu sleepers), over "
              "pipes\n",
              requests, inflight, std::min(inflight, 32 - kSleepers), kSleepers);
  // A workload against this host and each --base, in an order that turns by one each run;
  // prints each and its ratio to the echo program (and the host's to each base).
  auto side_by_side = [&](size_t run, const char* name, const Figures& echo, auto workload) {
    std::vector<const std::string*> order{&host};
    for (const auto& b : bases) order.push_back(&b);
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>((run - 1) % order.size()),
                order.end());
    std::vector<Figures> figures(order.size());
    for (size_t k = 0; k < order.size(); ++k) figures[k] = workload(*order[k]);
    const Figures& f = figures[std::find(order.begin(), order.end(), &host) - order.begin()];
    print(name, f);
    std::printf("           host/echo %.3f\n", f.rps / echo.rps);
    for (size_t i = 0; i < bases.size(); ++i) {
      const Figures& b = figures[std::find(order.begin(), order.end(), &bases[i]) - order.begin()];
      char label[32];
      std::snprintf(label, sizeof label, "  base%zu", i + 1);
      print(label, b);
      std::printf("           base%zu/echo %.3f  host/base%zu %.3f  (%s)\n", i + 1,
                  b.rps / echo.rps, i + 1, f.rps / b.rps, bases[i].c_str());
    }
    return f;
  };
  size_t met = 0;
  for (size_t run = 1; run <= runs; ++run) {
    std::printf("-- run %zu\n", run);
    Figures echo = run_echo_child(self, requests, inflight);
    print("echo", echo);
    if (wanted("handshake")) {
      Figures f = side_by_side(run, "handshake", echo, [&](const std::string& h) {
        return run_workload(h, Bodies{kHandshake}, requests, inflight);
      });
      const bool ok = f.rps >= 50000 && f.p99_us < 2000 && f.rps >= 0.25 * echo.rps;
      met += ok;
      std::printf("           >= 50000 req/s, p99 < 2000 us, >= 0.25x echo: %s\n",
                  ok ? "met" : "NOT met");
    }
    if (wanted("settings"))
      side_by_side(run, "settings", echo, [&](const std::string& h) {
        return run_workload(h, Bodies{kSettingsGet}, requests, inflight);
      });
    if (wanted("health"))
      side_by_side(run, "health", echo, [&](const std::string& h) {
        return run_workload(h, Bodies{kHealth}, requests, inflight);
      });
    if (wanted("sessions"))
      side_by_side(run, "sessions", echo, [&](const std::string& h) {
        return run_workload(h, Bodies{kSessionList}, requests, inflight, 20);
      });
    if (wanted("serial"))
      side_by_side(run, "serial", echo, [&](const std::string& h) {
        return run_workload(h, Bodies{kSettingsGet}, requests, 1);
      });
    if (wanted("mixed")) {
      Figures f = run_workload(host,
                               Bodies{kHandshake, kHealth, kSettingsGet,
                                      R"("method":"app.getVersion")"},
                               requests, inflight);
      print("mixed", f);
      std::printf("           host/echo %.3f\n", f.rps / echo.rps);
    }
    if (wanted("blocked")) {
      Figures f = run_blocked(test_host, requests, inflight);
      print("blocked", f);
      std::printf("           host/echo %.3f\n", f.rps / echo.rps);
    }
  }
  if (wanted("handshake")) std::printf("handshake target met in %zu of %zu runs\n", met, runs);
  return 0;
}
