// Progress notifications of a sync run: thinning within a phase against an injected clock, phase
// changes, the notification line, and a writer that has stopped.
#include "config_sync/engine/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.h"

namespace {

namespace pg = config_sync::engine::progress;
using pg::SyncPhase;
using pg::SyncProgress;

struct Harness {
  Harness() {
    auto [tx, rx] = runtime::make_queue<std::string>();
    rx_ = std::move(rx);
    notifier.emplace(std::move(tx), [this] { return clock.load(); });
  }

  // Every line queued so far.
  std::vector<std::string> drain() {
    std::vector<std::string> lines;
    while (auto line = rx_.try_recv()) lines.push_back(std::move(*line));
    return lines;
  }

  std::atomic<uint64_t> clock{1'000};
  runtime::QueueReceiver<std::string> rx_;
  std::optional<pg::ProgressNotifier> notifier;
};

SyncProgress at(SyncPhase phase, uint64_t done, uint64_t total) {
  return SyncProgress{.done = done, .total = total, .bytes_done = 0, .bytes_total = 0,
                      .phase = phase};
}

std::string line(std::string_view phase, uint64_t done, uint64_t total, uint64_t bytes_done = 0,
                 uint64_t bytes_total = 0) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"configSync.progress\",\"params\":{\"bytesDone\":" +
         std::to_string(bytes_done) + ",\"bytesTotal\":" + std::to_string(bytes_total) +
         ",\"done\":" + std::to_string(done) + ",\"phase\":\"" + std::string(phase) +
         "\",\"total\":" + std::to_string(total) + "}}\n";
}

TEST(SyncProgressNotifier, ThinsReportsWithinAPhaseToOneEvery200Ms) {
  Harness h;
  h.notifier->report(at(SyncPhase::Capture, 0, 5));
  h.clock += 50;
  h.notifier->report(at(SyncPhase::Capture, 1, 5));
  h.clock += 200;  // +250 ms from the first, which was the last one sent
  h.notifier->report(at(SyncPhase::Capture, 2, 5));
  h.clock += 199;
  h.notifier->report(at(SyncPhase::Capture, 3, 5));
  h.clock += 1;  // exactly 200 ms after the last one sent
  h.notifier->report(at(SyncPhase::Capture, 4, 5));
  EXPECT_EQ(h.drain(), (std::vector<std::string>{line("capture", 0, 5), line("capture", 2, 5),
                                                 line("capture", 4, 5)}));
}

TEST(SyncProgressNotifier, EveryChangeOfPhaseIsSentAtOnce) {
  Harness h;
  h.notifier->report(at(SyncPhase::Capture, 0, 1));
  h.clock += 10;
  h.notifier->report(at(SyncPhase::Download, 0, 3));
  h.clock += 10;
  h.notifier->report(at(SyncPhase::Capture, 1, 1));
  h.clock += 10;
  // Back in the phase of the line before: thinned against the last line sent.
  h.notifier->report(at(SyncPhase::Capture, 1, 1));
  EXPECT_EQ(h.drain(), (std::vector<std::string>{line("capture", 0, 1), line("download", 0, 3),
                                                 line("capture", 1, 1)}));

  // Each phase in turn, starting from a phase other than the last one sent, so each is a change.
  const std::pair<SyncPhase, const char*> names[] = {
      {SyncPhase::Download, "download"}, {SyncPhase::Merge, "merge"},
      {SyncPhase::Upload, "upload"},     {SyncPhase::Apply, "apply"},
      {SyncPhase::Cleanup, "cleanup"},   {SyncPhase::Capture, "capture"}};
  for (const auto& [phase, name] : names) {
    h.notifier->report(at(phase, 0, 0));
    EXPECT_EQ(h.drain(), std::vector<std::string>{line(name, 0, 0)}) << name;
  }
}

TEST(SyncProgressNotifier, AClockReadingEarlierCountsAsNoTimePassed) {
  Harness h;
  h.notifier->report(at(SyncPhase::Upload, 0, 2));
  h.clock -= 500;
  h.notifier->report(at(SyncPhase::Upload, 1, 2));
  EXPECT_EQ(h.drain().size(), 1u);
}

TEST(SyncProgressNotifier, CountsAbove2To53AreExactAndKeysAreSorted) {
  Harness h;
  const uint64_t big = (uint64_t{1} << 53) + 1;
  const uint64_t max = UINT64_MAX;
  h.notifier->report(SyncProgress{.done = big, .total = max, .bytes_done = big + 2,
                                  .bytes_total = max - 1, .phase = SyncPhase::Download});
  auto lines = h.drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], line("download", big, max, big + 2, max - 1));
  EXPECT_NE(lines[0].find("\"done\":9007199254740993,"), std::string::npos);
  EXPECT_NE(lines[0].find("\"total\":18446744073709551615}"), std::string::npos);
}

TEST(SyncProgressNotifier, AReportAfterTheWriterStoppedIsDropped) {
  Harness h;
  h.notifier->report(at(SyncPhase::Capture, 0, 1));
  EXPECT_EQ(h.drain().size(), 1u);
  h.rx_.close();
  h.clock += 1'000;
  h.notifier->report(at(SyncPhase::Capture, 1, 1));
  h.notifier->report(at(SyncPhase::Apply, 0, 1));
  EXPECT_TRUE(h.drain().empty());
}

TEST(SyncProgressNotifier, ReportsFromManyThreadsNeverLoseTheFirstOfAPhase) {
  Harness h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (uint64_t i = 0; i < 500; ++i) h.notifier->report(at(SyncPhase::Merge, i, t));
    });
  }
  for (auto& t : threads) t.join();
  // The clock never moves: the first report is sent, and only reports racing with it may be.
  auto lines = h.drain();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l.find("\"phase\":\"merge\""), std::string::npos);
}

TEST(SyncProgressNotifier, TheProcessClockIsMonotonicFromOneOrigin) {
  const uint64_t a = pg::ProgressNotifier::now_ms();
  const uint64_t b = pg::ProgressNotifier::now_ms();
  EXPECT_LE(a, b);
  // The origin is fixed on first use, so the reading is small in a fresh test process and never
  // wraps to the never-sent value.
  EXPECT_LT(b, uint64_t{1} << 40);
}

}  // namespace
