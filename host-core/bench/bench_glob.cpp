// The Glob tool over a large tree against find(1) doing the same walk in the same run.
//
// Tree: 100,000 files in a temporary folder: 80,000 under src/ (every 20th a .c file, so the
// 4,000 matches stay below the walk's 8,000-candidate cap and the whole tree is walked), 15,000
// under node_modules/ and 5,000 under .git/, both of which must be pruned.
//
//  - BM_GlobTool: tool_glob with pattern "**/*.c" over the workspace (normal mode: default
//    folders pruned, ignore files honoured, every match stat'ed for its time, sorted newest first).
//  - BM_Find: find ROOT ( -name node_modules -o -name .git ) -prune -o -type f -name '*.c' -print,
//    output to /dev/null, timed from spawn to exit.
// Target: BM_GlobTool at most 2x BM_Find. Both run on a warm cache (one untimed pass first).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/spawn.h"
#include "tools/glob/glob_tool.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "velt-bench-glob-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = fs::canonical(tmpl);
    auto make = [&](const fs::path& dir, int files, int per_dir, bool with_c) {
      for (int i = 0; i < files; ++i) {
        fs::path d = dir / ("d" + std::to_string(i / per_dir / 10)) /
                     ("e" + std::to_string((i / per_dir) % 10));
        if (i % per_dir == 0) fs::create_directories(d);
        const char* ext = with_c && i % 20 == 0 ? ".c" : (i % 3 == 0 ? ".h" : ".txt");
        std::ofstream(d / ("f" + std::to_string(i) + ext)) << i;
      }
    };
    make(root / "src", 80000, 100, true);
    make(root / "node_modules", 15000, 100, true);
    make(root / ".git", 5000, 100, true);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void run_find(const fs::path& root) {
  platform::SpawnOptions o;
  o.program = "find";
  o.args = {root.string(), "(", "-name", "node_modules", "-o", "-name", ".git", ")",
            "-prune",      "-o", "-type", "f", "-name", "*.c", "-print"};
  auto child = platform::spawn(o);
  if (!child) std::abort();
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void BM_GlobTool(benchmark::State& state) {
  const fs::path& root = tree().root;
  const nlohmann::json args = {{"pattern", "**/*.c"}, {"limit", 1000}};
  size_t count = 0;
  for (auto _ : state) {
    auto r = tools::tool_glob(root, std::nullopt, args, false);
    if (!r) state.SkipWithError("glob failed");
    count = r ? (*r)["count"].get<size_t>() : 0;
  }
  state.counters["listed"] = static_cast<double>(count);
}
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Find(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) run_find(root);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CandidateWalkOnly(benchmark::State& state) {
  const fs::path& root = tree().root;
  auto glob = tools::glob::build_glob_set("**/*.c");
  size_t n = 0;
  for (auto _ : state) {
    n = tools::candidate_files(root, root, false, &*glob, tools::kGlobCandidateCap).files.size();
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_CandidateWalkOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Warm the cache for both contenders before anything is timed.
  run_find(tree().root);
  (void)tools::tool_glob(tree().root, std::nullopt, {{"pattern", "**/*.c"}}, false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
