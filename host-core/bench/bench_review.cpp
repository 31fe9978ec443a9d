// Change review against plain file work of the same size, in the same run:
//  - finalize_change of a 1,400-line file (a diff table near its 2,000,000-cell cap) with 20
//    scattered one-line edits. Target: p50 at most 20 ms.
//  - prepare_change + finalize_change of a Write of a 1 MiB file (the snapshot of the old file,
//    the hash of the new one, meta.json) against copying the file to a sibling and hashing it
//    twice from disk (each pair timed in alternation). Target: at most 3x.
// Prints p50, p90 and the thread-CPU p50 of each. The allocator is set up as in the serve
// process (serve/allocator.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/file.h"
#include "serve/allocator.h"
#include "text/sha256.h"
#include "timing.h"
#include "turn/review.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 40;

void put(const fs::path& p, const std::string& bytes) {
  if (!platform::replace_file(p, bytes)) std::abort();
}

std::string hash_from_disk(const fs::path& p) {
  auto h = review::hash_file(p);
  if (!h) std::abort();
  return *h;
}

void print(const char* what, const bench::Timing& t) {
  std::printf("%-46s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms\n", what, t.p50, t.p90,
              t.cpu_p50);
}

}  // namespace

int main() {
  serve::reserve_allocator_memory();
  const fs::path base = fs::temp_directory_path() / ("velt-bench-review-" + std::to_string(::getpid()));
  const fs::path ws = base / "ws", data = base / "data";
  fs::create_directories(ws);
  fs::create_directories(data);
  const fs::path root = fs::canonical(ws);

  // 1. A 1,400-line file with 20 scattered edits.
  std::string old_text, new_text;
  for (int i = 0; i < 1400; ++i) {
    std::string line = "line " + std::to_string(i) + " of the source file, with some text\n";
    old_text += line;
    new_text += (i % 70 == 35) ? "changed " + line : line;
  }
  put(root / "src.txt", old_text);
  auto pending = review::prepare_change(data, "s1", "c1", root, std::nullopt, "Write",
                                        {{"path", "src.txt"}, {"content", ""}});
  if (!pending || !*pending) std::abort();
  put(root / "src.txt", new_text);
  const review::PendingChange change = **pending;
  size_t hunks = 0;
  const bench::Timing fin = bench::time_ms(kRuns, [&] {
    auto c = review::finalize_change(change);
    if (!c || c->truncated) std::abort();
    hunks = c->hunks.size();
  });
  std::printf("finalize_change, 1,400 lines, 20 edits (%zu hunks)\n", hunks);
  print("  finalize_change", fin);
  std::printf("  target p50 <= 20 ms: %s\n\n", fin.p50 <= 20.0 ? "met" : "NOT met");

  // 2. A Write of a 1 MiB file.
  std::string mib(1 << 20, 'a'), mib2(1 << 20, 'b');
  for (size_t i = 63; i < mib.size(); i += 64) mib[i] = mib2[i] = '\n';
  put(root / "big.txt", mib);
  put(root / "big-new.txt", mib2);
  std::optional<review::PendingChange> last;
  auto ours = [&] {
    auto p = review::prepare_change(data, "s1", "c2", root, std::nullopt, "Write",
                                    {{"path", "big.txt"}, {"content", ""}});
    if (!p || !*p) std::abort();
    auto c = review::finalize_change(**p);
    if (!c) std::abort();
    last = **p;
  };
  auto baseline = [&] {
    if (!platform::copy_file(root / "big.txt", base / "copy.txt", platform::Durability::kAtomic))
      std::abort();
    hash_from_disk(root / "big.txt");
    hash_from_disk(base / "copy.txt");
  };
  auto settle = [&] {
    if (last) review::discard_change(*last);
    last.reset();
  };
  const auto [base_t, ours_t] = bench::time_pair_ms(kRuns, baseline, ours, settle);
  settle();
  std::printf("Write of a 1 MiB file\n");
  print("  copy + hash twice (baseline)", base_t);
  print("  prepare_change + finalize_change", ours_t);
  const double ratio = ours_t.p50 / base_t.p50;
  std::printf("  ratio p50 %.2fx, target <= 3x: %s\n", ratio, ratio <= 3.0 ? "met" : "NOT met");

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
