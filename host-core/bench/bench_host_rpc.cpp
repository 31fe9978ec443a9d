// Whole-host request throughput and latency over real pipes.
//
// Drives the shipped host with `app.handshake` requests, keeping a fixed number in flight, and
// drives a minimal line-echo program (this same executable with --echo) with the same client in
// the same run, so the figures can be read against what the pipes themselves cost.
//
//   bench_host_rpc [--requests N] [--inflight K] [--host PATH]
//
// Prints requests/s, p50 and p99 latency for both, and the host's throughput as a fraction of
// the echo program's. Targets on the reference machine: >= 50,000 requests/s, p99 < 2 ms.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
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

// The echo program: every input line is written back as it came, one write per line, as the
// host's writer does.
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

struct Child {
  pid_t pid = -1;
  int in = -1;   // we write requests here
  int out = -1;  // we read responses here
};

Child spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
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
  if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

Figures drive(Child child, size_t requests, size_t inflight) {
  std::vector<Clock::time_point> sent(requests);
  std::vector<double> latency_us(requests, -1);
  std::counting_semaphore<1 << 20> window(static_cast<std::ptrdiff_t>(inflight));
  const auto start = Clock::now();
  std::thread sender([&] {
    char line[160];
    for (size_t i = 0; i < requests; ++i) {
      window.acquire();
      int n = std::snprintf(line, sizeof line,
                            "{\"jsonrpc\":\"2.0\",\"id\":%zu,\"method\":\"app.handshake\","
                            "\"params\":{\"protocolVersion\":11}}\n",
                            i);
      sent[i] = Clock::now();
      for (int done = 0; done < n;) {
        ssize_t w = ::write(child.in, line + done, n - done);
        if (w <= 0) {
          std::perror("write");
          std::exit(1);
        }
        done += static_cast<int>(w);
      }
    }
  });
  size_t received = 0;
  std::string pending;
  char buf[65536];
  while (received < requests) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "child output ended after %zu answers\n", received);
      std::exit(1);
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    for (;;) {
      size_t nl = pending.find('\n', pos);
      if (nl == std::string::npos) break;
      const auto now = Clock::now();
      size_t at = pending.find("\"id\":", pos);
      if (at == std::string::npos || at > nl) {
        std::fprintf(stderr, "answer without id: %s\n", pending.substr(pos, nl - pos).c_str());
        std::exit(1);
      }
      size_t id = std::strtoull(pending.c_str() + at + 5, nullptr, 10);
      if (id < requests && latency_us[id] < 0) {
        latency_us[id] = std::chrono::duration<double, std::micro>(now - sent[id]).count();
        ++received;
        window.release();
      }
      pos = nl + 1;
    }
    pending.erase(0, pos);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  ::close(child.in);
  ::close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  std::sort(latency_us.begin(), latency_us.end());
  Figures f;
  f.rps = static_cast<double>(requests) / secs;
  f.p50_us = latency_us[requests / 2];
  f.p99_us = latency_us[std::min(requests - 1, requests * 99 / 100)];
  f.max_us = latency_us.back();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-6s %10.0f requests/s   p50 %7.1f us   p99 %7.1f us   max %8.1f us\n", name,
              f.rps, f.p50_us, f.p99_us, f.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return run_echo();
  size_t requests = 100000;
  size_t inflight = 32;
  std::string host = VELT_HOST_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--inflight") == 0) inflight = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
  }
  char tmpl[] = "/tmp/velt-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  std::printf("%zu app.handshake requests, %zu in flight, over pipes\n", requests, inflight);
  Figures echo = drive(spawn_child({self, "--echo"}, {}), requests, inflight);
  Figures hostf = drive(spawn_child({host}, {std::string("QUOR_AGENT_DATA_DIR=") + root,
                                             "SPDLOG_LEVEL=warn"}),
                        requests, inflight);
  print("echo", echo);
  print("host", hostf);
  std::printf("host/echo throughput ratio %.3f; target >= 50000 requests/s and p99 < 2000 us: %s\n",
              hostf.rps / echo.rps,
              hostf.rps >= 50000 && hostf.p99_us < 2000 ? "met" : "NOT met");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
