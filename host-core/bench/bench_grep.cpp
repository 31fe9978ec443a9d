// The Grep tool over a large tree against the system search program run with the tool's own
// arguments, in the same run, alternating sides (bench/timing.h time_pair_ms).
//
// Tree: 20,000 text files of about 25 KB (~500 MB) under src/, plus node_modules/ and a
// git-ignored dist/ (both pruned by the walk and by the program's rules), in a temporary
// folder; the page cache is warmed before timing. Count mode, so both sides read everything.
//
//  - in-process Grep (QUOR_AGENT_DISABLE_RG) against bare rg, for a rare literal and a simple
//    regex: target at least 0.5x the MB/s of rg (time at most 2x);
//  - the Grep tool on its rg path against bare rg: target within 1.2x.
// Figures: p50 of wall time per side, and the ratio. `bench_grep [runs] [walk|ours|tool|rg
// [pattern]]` times one side alone instead (for profiling).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/spawn.h"
#include "timing.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_rg.h"
#include "tools/grep/grep_tool.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr size_t kFileBytes = 25000;

struct Tree {
  fs::path root;
  uint64_t bytes = 0;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "velt-bench-grep-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = fs::canonical(tmpl);
    std::mt19937 rng(42);
    const char* words[] = {"alpha", "beta",  "gamma", "delta", "return", "value", "int",
                           "struct", "void", "const", "static", "buffer", "index", "count",
                           "=",     "{",     "}",     "(x);",  "if",     "else",  "while"};
    // The rare literal is in 8 files; the simple regex hits lines of 134 files, so that count
    // mode with the default head limit (200 files) still reads the whole tree.
    auto text = [&](int n, bool seeded) {
      std::string out;
      out.reserve(kFileBytes + 200);
      int line = 0;
      while (out.size() < kFileBytes) {
        const int w = 3 + static_cast<int>(rng() % 9);
        for (int k = 0; k < w; ++k) {
          out += words[rng() % std::size(words)];
          out += ' ';
        }
        if (n % 150 == 3 && line % 20 == 0) {
          out += "handle_" + std::to_string(rng() % 1000) + "_event(ctx)";
        }
        if (seeded && line == 100) out += " xylophone_marker_7";
        out += '\n';
        ++line;
      }
      return out;
    };
    test_tree(root / "src", kFiles, text, true);
    // The pruned folders hold regex hits too, so a walk that entered them would show.
    test_tree(root / "node_modules", 500, text, false);
    test_tree(root / "dist", 500, text, false);
    std::ofstream(root / ".gitignore") << "dist/\n";
    fs::create_directories(root / ".git");
    // The new files go to the disk before timing starts, so the flush of half a gigabyte does
    // not run during the first measures (the pages stay in the cache).
    ::sync();
  }
  template <class F>
  void test_tree(const fs::path& dir, int files, F& text, bool count) {
    for (int i = 0; i < files; ++i) {
      fs::path d = dir / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(d);
      std::string t = text(i, count && i % 2500 == 7);
      if (count) bytes += t.size();
      std::ofstream(d / ("f" + std::to_string(i) + ".txt")) << t;
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Bare rg with the tool's arguments, its output drained.
void run_rg(const std::vector<std::string>& args, const fs::path& cwd) {
  platform::SpawnOptions o;
  o.program = "rg";
  o.args = args;
  o.cwd = cwd;
  o.stdout_mode = platform::Stdio::pipe();
  auto child = platform::spawn(o);
  if (!child) std::abort();
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(child->stdout_pipe.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

nlohmann::json grep(const Tree& t, const std::string& pattern, bool use_rg) {
  if (use_rg) {
    ::unsetenv("QUOR_AGENT_DISABLE_RG");
  } else {
    ::setenv("QUOR_AGENT_DISABLE_RG", "", 1);
  }
  auto r = tools::tool_grep(t.root, std::nullopt,
                            {{"pattern", pattern}, {"outputMode", "count"}},
                            false, std::nullopt);
  if (!r) std::abort();
  return *r;
}

void report(const char* name, const Tree& t, const bench::Timing& ours,
            const bench::Timing& rg, double target_ratio, bool ours_over_rg) {
  const double mb = static_cast<double>(t.bytes) / 1e6;
  const double ratio = ours_over_rg ? ours.p50 / rg.p50 : rg.p50 / ours.p50;
  std::printf("%-34s ours p50 %8.1f ms (%7.0f MB/s, p90 %8.1f)  rg p50 %8.1f ms (%7.0f MB/s)  "
              "%s %.2f (target %s %.2f) %s\n",
              name, ours.p50, mb / (ours.p50 / 1e3), ours.p90, rg.p50, mb / (rg.p50 / 1e3),
              ours_over_rg ? "time ratio" : "speed ratio", ratio, ours_over_rg ? "<=" : ">=",
              target_ratio,
              (ours_over_rg ? ratio <= target_ratio : ratio >= target_ratio) ? "MET" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  Tree t;
  if (argc > 2) {
    // One side alone, for profiling: walk (the candidate walk only), ours, tool or rg, with
    // the rare literal or the pattern given.
    const std::string what = argv[2];
    const std::string pattern = argc > 3 ? argv[3] : "xylophone_marker_7";
    tools::GrepRequest req;
    req.pattern = pattern;
    req.search_root = t.root;
    req.workspace_root = t.root;
    req.base = t.root;
    req.mode = tools::OutputMode::kCount;
    req.head_limit = 200;
    const std::vector<std::string> args = tools::grep_rg::rg_arguments(req);
    std::function<void()> fn = [&] { run_rg(args, t.root); };
    if (what == "walk") {
      fn = [&] {
        tools::candidate_files(t.root, t.root, false, nullptr, tools::kGrepCandidateCap);
      };
    } else if (what == "ours" || what == "tool") {
      fn = [&, use_rg = what == "tool"] { grep(t, pattern, use_rg); };
    }
    const bench::Timing tm = bench::time_ms(runs, fn);
    std::printf("%s: p50 %.1f ms, p90 %.1f ms, calling thread's CPU p50 %.1f ms\n", what.c_str(),
                tm.p50, tm.p90, tm.cpu_p50);
    return 0;
  }
  std::printf("tree: %d files, %.0f MB searched (+ ignored folders)\n", kFiles,
              static_cast<double>(t.bytes) / 1e6);
  struct Case {
    const char* name;
    const char* pattern;
  } cases[] = {{"rare literal", "xylophone_marker_7"}, {"simple regex", "handle_\\d+_event\\("}};
  for (const Case& c : cases) {
    tools::GrepRequest req;
    req.pattern = c.pattern;
    req.search_root = t.root;
    req.workspace_root = t.root;
    req.base = t.root;
    req.mode = tools::OutputMode::kCount;
    req.head_limit = 200;
    const std::vector<std::string> args = tools::grep_rg::rg_arguments(req);
    const nlohmann::json a = grep(t, c.pattern, false), b = grep(t, c.pattern, true);
    std::printf("%s: in-process count %s, rg-path count %s\n", c.name, a["count"].dump().c_str(),
                b["count"].dump().c_str());
    auto [ours, rg] = bench::time_pair_ms(
        runs, [&] { grep(t, c.pattern, false); }, [&] { run_rg(args, t.root); });
    report((std::string("in-process Grep, ") + c.name).c_str(), t, ours, rg, 0.5, false);
    auto [tool, bare] = bench::time_pair_ms(
        runs, [&] { grep(t, c.pattern, true); }, [&] { run_rg(args, t.root); });
    report((std::string("Grep tool on rg, ") + c.name).c_str(), t, tool, bare, 1.2, true);
  }
  return 0;
}
