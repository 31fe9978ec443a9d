// Waiting for the host's spare runner (tools/runner_spare.h) in the benchmarks that time Bash
// calls as serve mode makes them, one spare waiting.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tools/runner_spare.h"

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

// Waits (at most 10 s) until a spare runner waits to be taken, then `settle` more: a spare
// counts as waiting once it has been started, and the program still has to be loaded and linked
// (and, told a sandbox, to make it) before it reads its frame. Ends the program when none comes.
inline void spare_ready(std::chrono::milliseconds settle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tools::runner_spare_waiting()) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "no spare runner became ready\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(settle);
}

}  // namespace bench
