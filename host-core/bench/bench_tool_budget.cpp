// The tool budget's admission: one uncontended acquire + release (target: at most 1 µs), next
// to the runtime kit's counting semaphore doing the same (the floor for a mutex-guarded
// admission), and 32 threads cycling through the 16 host-wide permits. The contended run
// checks that no wake-up is lost: every acquire must succeed within its (generous) time-out and
// the budget must be idle at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/semaphore.h"
#include "tools/tool_budget.h"

namespace {

using namespace std::chrono_literals;

void BM_BudgetUncontended(benchmark::State& state) {
  auto budget = tool_budget::ToolBudget::create();
  const std::string session = "0b8e4f8e-3c2a-4c55-9d6c-2f1a7b9e1d20";  // a real id's length
  for (auto _ : state) {
    auto permit = budget->acquire_with_timeout(session, "Read", 30s, nullptr);
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_BudgetUncontended);

void BM_SemaphoreUncontended(benchmark::State& state) {
  runtime::Semaphore sem(16);
  for (auto _ : state) {
    auto permit = sem.acquire_for(30s, 64, nullptr);
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_SemaphoreUncontended);

// 32 threads, each its own session, 16 of them on Read (cap 8), 8 on Bash (cap 4) and 8 on a
// plug-in tool (cap 4): at most 16 permits are out at once and half the threads queue.
void BM_Budget32Threads(benchmark::State& state) {
  constexpr int kThreads = 32;
  constexpr int kCyclesPerThread = 2000;
  for (auto _ : state) {
    auto budget = tool_budget::ToolBudget::create();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string session = "session-" + std::to_string(t);
        const char* tool = t < 16 ? "Read" : (t < 24 ? "Bash" : "plugin_x");
        for (int i = 0; i < kCyclesPerThread; ++i) {
          auto permit = budget->acquire_with_timeout(session, tool, 60s, nullptr);
          if (!permit) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    const auto end = budget->snapshot();
    if (failures.load() != 0 || end.active != 0 || end.queued != 0) {
      state.SkipWithError("lost wake-up: an acquire timed out or capacity was not given back");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kCyclesPerThread);
}
BENCHMARK(BM_Budget32Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
