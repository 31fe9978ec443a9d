// Waiting for the host's spare runner (tools/runner/runner_spare.h) in the benchmarks that time
// Bash calls as serve mode makes them, one spare waiting.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/runner/runner_spare.h"

namespace bench {

// Whether `pid` is blocked reading its standard input, as /proc/<pid>/syscall shows it: the
// system call's number (this build's architecture's `read`), then its first argument, the
// descriptor.
inline bool reads_stdin(pid_t pid) {
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  std::string fd;
  sc >> nr >> fd;
  return sc && nr == SYS_read && fd == "0x0";
}

// This process's descendants: the children its threads list, theirs, and so on.
inline std::vector<pid_t> descendants() {
  std::vector<pid_t> out;
  std::vector<std::string> parents = {"self"};
  while (!parents.empty()) {
    const std::string parent = parents.back();
    parents.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + parent + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child = 0; in >> child;) {
        out.push_back(child);
        parents.push_back(std::to_string(child));
      }
    }
  }
  return out;
}

// Waits (at most 10 s) until a spare runner waits to be taken and what will read the call's
// frame reads it: the runner itself, or the first process of the sandbox it was told to make
// ahead (runner_sandbox.h), which blocks reading only once that sandbox is made. A spare counts
// as waiting once it has been started, before the program is loaded and linked, so the first
// alone would time a call that waits for the rest. Then `settle` more, for benchmarks that
// model a gap between calls. Ends the program when no spare becomes ready.
inline void spare_ready(std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ready = [] {
    if (!tools::runner_spare_waiting()) return false;
    for (pid_t pid : descendants())
      if (reads_stdin(pid)) return true;
    return false;
  };
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "no spare runner became ready\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(settle);
}

}  // namespace bench
