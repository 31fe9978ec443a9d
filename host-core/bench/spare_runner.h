// Waiting for the host's spare runner (tools/runner_spare.h) in the benchmarks that time Bash
// calls as serve mode makes them, one spare waiting.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/runner_spare.h"

namespace bench {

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
