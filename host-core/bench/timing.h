// Timing of repeated runs for the figure-printing benchmarks: wall-clock p50 and p90, and the
// p50 of the calling thread's CPU time (which a busy machine inflates less than wall time).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

struct Timing {
  double p50 = 0, p90 = 0, cpu_p50 = 0;  // milliseconds
};

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `fn` once to warm caches, then `runs` times measured.
inline Timing time_ms(int runs, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  fn();
  std::vector<double> t, cpu;
  for (int i = 0; i < runs; ++i) {
    const double c = thread_cpu_ms();
    const auto a = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    cpu.push_back(thread_cpu_ms() - c);
  }
  std::sort(t.begin(), t.end());
  std::sort(cpu.begin(), cpu.end());
  return {t[t.size() / 2], t[t.size() * 9 / 10], cpu[cpu.size() / 2]};
}

}  // namespace bench
