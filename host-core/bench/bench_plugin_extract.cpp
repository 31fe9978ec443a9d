// Unpacking a plug-in package against the system unzip program, in the same run, alternating
// sides (bench/timing.h time_pair_ms).
//
// Package: 2,000 stored entries of about 45 MiB in all (a few large assets, many small
// scripts, in nested folders), made with `zip -0 -r` in a temporary folder. Our side reads the
// package file and unpacks it with extract_zip_bytes into a fresh folder; the other side runs
// `unzip -qq <package> -d <fresh folder>`. The folders are removed untimed between runs.
// Target: our p50 wall time at most 1.2x unzip's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/dir.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "plugins/install/zip_extract.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 2000;

struct Fixture {
  fs::path root;
  fs::path package;
  uint64_t bytes = 0;
  int files = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velt-bench-extract-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    const fs::path src = root / "src";
    std::mt19937 rng(7);
    std::string chunk(1 << 20, '\0');
    for (char& c : chunk) c = static_cast<char>('a' + rng() % 26);
    // 20 assets of 2 MiB (40 MiB) plus small files up to 2,000 entries (folders included).
    int entries = 0;
    auto write = [&](const fs::path& p, size_t size) {
      fs::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary);
      size_t offset = rng() % 1000;
      for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, chunk.size() - offset);
        out.write(chunk.data() + offset, static_cast<std::streamsize>(n));
        left -= n;
        offset = 0;
      }
      bytes += size;
      ++files;
    };
    for (int i = 0; i < 20; ++i) write(src / "assets" / ("blob" + std::to_string(i) + ".bin"), 2u << 20);
    // zip adds one entry per folder: assets/ and the 40 lib folders.
    entries = 20 + 1 + 40;
    for (int i = 0; entries < kEntries; ++i, ++entries) {
      write(src / ("lib" + std::to_string(i % 40)) / ("mod" + std::to_string(i) + ".js"),
            1000 + (rng() % 4000));
    }
    package = root / "bench.tarnplug";
    const std::string cmd =
        "cd " + src.string() + " && zip -q -0 -r " + package.string() + " . >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Fixture() { (void)platform::remove_tree(root); }
};

void run_unzip(const fs::path& package, const fs::path& dest) {
  platform::SpawnOptions o;
  o.program = "unzip";
  o.args = {"-qq", package.string(), "-d", dest.string()};
  auto child = platform::spawn(o);
  if (!child) std::abort();
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  Fixture f;
  const fs::path ours_dir = f.root / "ours";
  const fs::path theirs_dir = f.root / "theirs";
  std::printf("package: %d files, %.1f MiB of content, %.1f MiB archive\n", f.files,
              static_cast<double>(f.bytes) / (1 << 20),
              static_cast<double>(fs::file_size(f.package)) / (1 << 20));

  auto ours = [&] {
    fs::create_directories(ours_dir);
    auto bytes = platform::read_file(f.package);
    if (!bytes) std::abort();
    if (auto s = plugins::install::extract_zip_bytes(*bytes, ours_dir); !s) {
      std::fprintf(stderr, "extract failed: %s\n", s.error().message.c_str());
      std::abort();
    }
  };
  auto theirs = [&] { run_unzip(f.package, theirs_dir); };
  auto settle = [&] {
    (void)platform::remove_tree(ours_dir);
    (void)platform::remove_tree(theirs_dir);
  };
  auto [a, b] = bench::time_pair_ms(runs, ours, theirs, settle);
  const double ratio = a.p50 / b.p50;
  std::printf("extract_zip_bytes p50 %7.1f ms (p90 %7.1f, cpu %7.1f)  unzip -qq p50 %7.1f ms "
              "(p90 %7.1f)  time ratio %.2f (target <= 1.20) %s\n",
              a.p50, a.p90, a.cpu_p50, b.p50, b.p90, ratio, ratio <= 1.2 ? "MET" : "NOT MET");
  settle();
  return 0;
}
