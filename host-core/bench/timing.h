// Timing of repeated runs for the figure-printing benchmarks: wall-clock p50, p90 and mean (the
// mean is what a rate, calls per second, is the inverse of), and the p50 of the calling thread's
// CPU time (which a busy machine inflates less than wall time).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

struct Timing {
  double p50 = 0, p90 = 0, cpu_p50 = 0;  // milliseconds
  double mean = 0;
};

inline double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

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
  return {t[t.size() / 2], t[t.size() * 9 / 10], cpu[cpu.size() / 2], mean_of(t)};
}

// Times `a` and `b` in alternation, so that load changing during the run falls on both alike:
// the pair to use when the figure is the ratio of the two. `settle`, when given, runs untimed
// before each timed call (to let background work of the previous call finish first). With
// `b_minus_a`, also the figures of b's time less a's over the pairs of runs (p50, p90; CPU time
// likewise): the figure to use for what b adds to a, which load changing between pairs of runs
// moves far less than the difference of the two medians.
inline std::pair<Timing, Timing> time_pair_ms(int runs, const std::function<void()>& a,
                                              const std::function<void()>& b,
                                              const std::function<void()>& settle = {},
                                              Timing* b_minus_a = nullptr) {
  using Clock = std::chrono::steady_clock;
  a();
  b();
  std::vector<double> t[2], cpu[2];
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      if (settle) settle();
      const double c = thread_cpu_ms();
      const auto start = Clock::now();
      (k == 0 ? a : b)();
      t[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu[k].push_back(thread_cpu_ms() - c);
    }
  }
  if (b_minus_a) {
    std::vector<double> d, dcpu;
    for (size_t i = 0; i < t[0].size(); ++i) {
      d.push_back(t[1][i] - t[0][i]);
      dcpu.push_back(cpu[1][i] - cpu[0][i]);
    }
    std::sort(d.begin(), d.end());
    std::sort(dcpu.begin(), dcpu.end());
    *b_minus_a = {d[d.size() / 2], d[d.size() * 9 / 10], dcpu[dcpu.size() / 2]};
  }
  Timing out[2];
  for (int k = 0; k < 2; ++k) {
    std::sort(t[k].begin(), t[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    out[k] = {t[k][t[k].size() / 2], t[k][t[k].size() * 9 / 10], cpu[k][cpu[k].size() / 2],
              mean_of(t[k])};
  }
  return {out[0], out[1]};
}

}  // namespace bench
