// The last 50 messages of a long transcript: warm layout, cold layout (from the cache file, and
// from a full scan), on 100,000 messages (about 200 MB) and on 10,000 messages, against reading
// the large file with `cat > /dev/null` in the same run.
//
//   bench_transcripts_window [folder]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "transcripts/files.h"
#include "transcripts/layout.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void generate(const fs::path& root, const std::string& id, int count) {
  std::vector<transcripts::MessageRecord> ms;
  ms.reserve(count);
  for (int i = 0; i < count; ++i) {
    transcripts::MessageRecord m;
    m.id = "msg-" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.blocks = json::Value::array(
        {json::Value{{"type", "text"}, {"text", std::string(1900 + i % 200, 'a' + i % 26)}}});
    m.meta = json::Value{{"status", "done"}};
    m.created_at = "2026-01-01T00:00:00.000Z";
    ms.push_back(std::move(m));
  }
  if (!transcripts::write_transcript_with_compactions(root, id, "2026-01-01T00:00:00.000Z", ms,
                                                      {})) {
    std::fprintf(stderr, "generation failed\n");
    std::exit(1);
  }
}

void window_last_50(const fs::path& root, const std::string& id) {
  auto layout = sessions::session_layout(root, id);
  if (!layout) std::exit(2);
  const uint64_t n = layout->messages.size();
  auto w = transcripts::read_transcript_window_with_layout(root, id, *layout, n - 50, 50);
  if (!w || w->messages.size() != 50) std::exit(3);
}

double cat_ms(const fs::path& file) {
  return median_ms(5, [&] {
    std::string cmd = "cat '" + file.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::exit(4);
  });
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1])
                           : fs::path("/tmp") / ("velt-bench-window-" + std::to_string(getpid()));
  fs::create_directories(root);
  generate(root, "large", 100000);
  generate(root, "small", 10000);
  const fs::path large = root / "sessions" / "large.jsonl";
  std::printf("large transcript: %.1f MB, small: %.1f MB\n", fs::file_size(large) / 1e6,
              fs::file_size(root / "sessions" / "small.jsonl") / 1e6);

  for (const char* id : {"small", "large"}) {
    sessions::invalidate_transcript_layout(id);
    window_last_50(root, id);  // builds the layout (and the cache file of the large one)
    double warm = median_ms(50, [&] { window_last_50(root, id); });
    std::printf("%-5s warm layout, last 50 messages: %.3f ms\n", id, warm);
  }
  double warm_small = median_ms(50, [&] { window_last_50(root, "small"); });
  double warm_large = median_ms(50, [&] { window_last_50(root, "large"); });
  std::printf("warm large / warm small: %.2f (target <= 2.0; large target < 5 ms)\n",
              warm_large / warm_small);

  double cold_cache = median_ms(5, [&] {
    sessions::invalidate_transcript_layout("large");
    window_last_50(root, "large");
  });
  std::printf("large cold layout from the cache file, last 50: %.3f ms\n", cold_cache);

  const fs::path cache = root / "sessions" / "large.jsonl.layout";
  double cold_scan = median_ms(5, [&] {
    fs::remove(cache);
    sessions::invalidate_transcript_layout("large");
    window_last_50(root, "large");
  });
  double cat = cat_ms(large);
  std::printf("large cold layout by full scan, last 50: %.1f ms\n", cold_scan);
  std::printf("cat > /dev/null of the large file: %.1f ms\n", cat);
  std::printf("cold scan / cat: %.2f (target <= 1.5)\n", cold_scan / cat);
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
