// Transcript appends per second (each forced to the device) against a plain write+fsync loop of
// the same line sizes on the same disk, in the same run.
//
//   bench_transcripts_append [folder] [appends]
//
// The folder defaults to a fresh one under /tmp; both loops write there, taking turns in rounds
// so that drift of the disk affects both alike.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "transcripts/files.h"
#include "transcripts/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1])
                          : fs::path("/tmp") / ("velt-bench-append-" + std::to_string(getpid()));
  const int total = argc > 2 ? std::atoi(argv[2]) : 1500;
  fs::create_directories(dir);

  // Line sizes of a real conversation: mostly short, some long tool outputs.
  const std::vector<size_t> text_sizes = {80, 300, 1200, 4000, 16000};
  std::vector<transcripts::MessageRecord> records;
  std::vector<std::string> lines;
  for (int i = 0; i < total; ++i) {
    transcripts::MessageRecord m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.blocks = json::Value::array({json::Value{
        {"type", "text"}, {"text", std::string(text_sizes[i % text_sizes.size()], 'a' + i % 26)}}});
    m.created_at = "2026-01-01T00:00:00.000Z";
    lines.push_back(*transcripts::tagged("message", m) + "\n");
    records.push_back(std::move(m));
  }

  const int rounds = 10;
  const int per_round = total / rounds;
  double t_append = 0, t_plain = 0;
  size_t bytes = 0;
  int plain_fd =
      ::open((dir / "plain.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (plain_fd < 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = r * per_round; i < (r + 1) * per_round; ++i) {
      auto st = transcripts::append_message(dir, "bench", "2026-01-01T00:00:00.000Z", records[i]);
      if (!st) {
        std::fprintf(stderr, "append failed: %s\n", st.error().message.c_str());
        return 1;
      }
    }
    auto t1 = Clock::now();
    for (int i = r * per_round; i < (r + 1) * per_round; ++i) {
      if (::write(plain_fd, lines[i].data(), lines[i].size()) !=
          static_cast<ssize_t>(lines[i].size()))
        return 1;
      if (::fsync(plain_fd) != 0) return 1;
      bytes += lines[i].size();
    }
    auto t2 = Clock::now();
    t_append += std::chrono::duration<double>(t1 - t0).count();
    t_plain += std::chrono::duration<double>(t2 - t1).count();
  }
  ::close(plain_fd);
  const int n = rounds * per_round;
  const double append_rate = n / t_append, plain_rate = n / t_plain;
  std::printf("appends: %d lines, %.1f KiB average, folder %s\n", n, bytes / 1024.0 / n,
              dir.c_str());
  std::printf("transcripts::append_message: %.0f appends/s (%.3f ms each)\n", append_rate,
              1000 * t_append / n);
  std::printf("plain write+fsync loop:      %.0f appends/s (%.3f ms each)\n", plain_rate,
              1000 * t_plain / n);
  std::printf("ratio (append / plain): %.2f (target >= 0.80)\n", append_rate / plain_rate);
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
