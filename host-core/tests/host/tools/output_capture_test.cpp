// Capture, streaming notifications and the final cut of a command's output, fed with byte
// streams as the pipes deliver them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/log_capture.h"
#include "runtime/queue.h"
#include "common/outgoing.h"
#include "tools/output_capture.h"
#include "tools/output_cut.h"
#include "tools/output_notifier.h"

namespace {

using namespace std::chrono_literals;
using tools::CapturedOutput;
using tools::CutLimits;
using tools::OutputNotifier;
using tools::OutputStream;

const std::string kFffd = "\xEF\xBF\xBD";

// `total` bytes of `unit` repeated, split into chunks of at most `chunk` bytes.
std::vector<std::string> chunked(const std::string& whole, size_t chunk) {
  std::vector<std::string> out;
  for (size_t i = 0; i < whole.size(); i += chunk) out.push_back(whole.substr(i, chunk));
  return out;
}

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s.append(unit);
  return s;
}

// ---- capture ----

struct CaptureCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> decoded;  // what each push returned, then what finish returned
  size_t retained_bytes;
  uint64_t retained_lines;
  uint64_t omitted_bytes;
  uint64_t omitted_lines;
};

std::vector<CaptureCase> capture_cases() {
  std::vector<CaptureCase> cases;
  cases.push_back({"character split across chunks", {"a\xC3", "\xA9" "b"}, {"a", "\xC3\xA9" "b", ""},
                   4, 0, 0, 0});
  cases.push_back({"stream ends inside a character", {"x\xE2\x82"}, {"x", kFffd}, 4, 0, 0, 0});
  cases.push_back({"invalid bytes, one U+FFFD per maximal subpart", {"a\xFF\xE2\x82" "b"},
                   {"a" + kFffd + kFffd + "b", ""}, 8, 0, 0, 0});
  {
    // 700,000 bytes without a line feed, as 8,192-byte reads: 64 reads fill the capture, the
    // remaining 21 whole reads and one of 3,680 bytes are 22 omitted pieces.
    auto chunks = chunked(std::string(700000, 'a'), 8192);
    std::vector<std::string> decoded = chunks;
    decoded.push_back("");
    cases.push_back({"700,000 bytes without a line feed", chunks, decoded, 524288, 0, 175712, 22});
  }
  {
    auto chunks = chunked(repeat("x\n", 250000), 8192);
    std::vector<std::string> decoded = chunks;
    decoded.push_back("");
    cases.push_back({"250,000 lines", chunks, decoded, 400000, 200000, 100000, 50000});
  }
  {
    // The byte limit falls inside a two-byte character: the character is left out whole.
    std::vector<std::string> chunks = {std::string(524287, 'a'), "\xC3\xA9\n"};
    std::vector<std::string> decoded = chunks;
    decoded.push_back("");
    cases.push_back({"limit inside a character", chunks, decoded, 524287, 0, 3, 1});
  }
  return cases;
}

TEST(CapturedOutput, ByteStreams) {
  for (const CaptureCase& c : capture_cases()) {
    SCOPED_TRACE(c.name);
    CapturedOutput cap;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) got.push_back(cap.push(chunk));
    got.push_back(cap.finish());
    EXPECT_EQ(got, c.decoded);
    EXPECT_EQ(cap.retained().size(), c.retained_bytes);
    EXPECT_EQ(cap.retained_lines(), c.retained_lines);
    EXPECT_EQ(cap.omitted_bytes(), c.omitted_bytes);
    EXPECT_EQ(cap.omitted_lines(), c.omitted_lines);
    const bool truncated = c.omitted_bytes > 0;
    EXPECT_EQ(cap.truncated(), truncated);
    const CapturedOutput::Result r = cap.result();
    EXPECT_EQ(r.truncated, truncated);
    std::string expected = cap.retained();
    if (truncated)
      expected += "\n\n[truncated: output exceeded 512KB or 200000 lines; omitted " +
                  std::to_string(c.omitted_bytes) + " bytes and " +
                  std::to_string(c.omitted_lines) + " lines]";
    EXPECT_EQ(r.text, expected);
  }
}

TEST(CapturedOutput, KeepsTheHeadAndTheLineFeedThatReachesTheLimit) {
  CapturedOutput cap;
  cap.retain(repeat("l\n", 199999) + "last\nnext\n");
  EXPECT_EQ(cap.retained_lines(), 200000u);
  EXPECT_TRUE(cap.retained().ends_with("l\nlast\n"));
  EXPECT_EQ(cap.omitted_bytes(), 5u);
  EXPECT_EQ(cap.omitted_lines(), 1u);
  // Once the line limit is reached, nothing more is kept even though bytes are left.
  cap.retain("more");
  EXPECT_EQ(cap.omitted_bytes(), 9u);
  EXPECT_EQ(cap.omitted_lines(), 2u);
}

// ---- final cut ----

struct CutCase {
  const char* name;
  std::string text;
  CutLimits limits;
  std::string expected;
  bool cut;
};

// 4,000 lines of 23 or 24 characters, 98,304 bytes with their line feeds.
std::string exact_budget_text() {
  std::string s;
  for (int i = 0; i < 4000; ++i) s += std::string(i < 2304 ? 24 : 23, 'a' + i % 26) + "\n";
  return s;
}

std::vector<CutCase> cut_cases() {
  const CutLimits bash_head{98304, 4000, CutLimits::Keep::kHead};
  const CutLimits bash_tail{98304, 4000, CutLimits::Keep::kTail};
  const std::string narrow = " Narrow the request to see more.]";
  std::vector<CutCase> cases;
  const std::string exact = exact_budget_text();
  cases.push_back({"exactly 98,304 bytes and 4,000 lines", exact, bash_head, exact, false});
  {
    std::string kept = exact.substr(0, exact.size() - 1);
    cases.push_back({"one byte more: a 4,001st line", exact + "x", bash_head,
                     kept + "\n\n[truncated: kept the first 4000 of 4001 lines; limit 4000 lines / "
                            "96KB." + narrow,
                     true});
  }
  {
    const std::string line(200000, 'e');
    cases.push_back({"a 200,000-byte line, tail", line + "\n", bash_tail,
                     "[truncated: no complete line fits the 96KB limit; kept 98304 bytes of a "
                     "single 200000-byte line." + narrow + "\n\n" + std::string(98304, 'e'),
                     true});
  }
  cases.push_back({"tail keeps the last lines in order, CR before LF dropped",
                   "one\r\ntwo\r\nthree\r\n", CutLimits{9, 2, CutLimits::Keep::kTail},
                   "[truncated: kept the last 2 of 3 lines; limit 2 lines / 0KB." + narrow +
                       "\n\ntwo\nthree",
                   true});
  cases.push_back({"tail only looks at the last N lines", "a\nb\nc\nd\n",
                   CutLimits{100, 2, CutLimits::Keep::kTail},
                   "[truncated: kept the last 2 of 4 lines; limit 2 lines / 0KB." + narrow +
                       "\n\nc\nd",
                   true});
  cases.push_back({"head stops at the byte limit", "abc\ndef\nghi\n",
                   CutLimits{8, 10, CutLimits::Keep::kHead},
                   "abc\ndef\n\n[truncated: kept the first 2 of 3 lines; limit 10 lines / 0KB." +
                       narrow,
                   true});
  cases.push_back({"head piece of one line, on a character boundary", "\xC3\xA9\xC3\xA9\xC3\xA9\nx",
                   CutLimits{5, 10, CutLimits::Keep::kHead},
                   "\xC3\xA9\xC3\xA9\n\n[truncated: no complete line fits the 0KB limit; kept 4 "
                   "bytes of a single 6-byte line." + narrow,
                   true});
  cases.push_back({"tail piece of one line, on a character boundary", "x\n\xC3\xA9\xC3\xA9\xC3\xA9",
                   CutLimits{5, 10, CutLimits::Keep::kTail},
                   "[truncated: no complete line fits the 0KB limit; kept 4 bytes of a single "
                   "6-byte line." + narrow + "\n\n\xC3\xA9\xC3\xA9",
                   true});
  return cases;
}

TEST(TruncateWithSpill, Cuts) {
  for (const CutCase& c : cut_cases()) {
    SCOPED_TRACE(c.name);
    const tools::CutText r = tools::truncate_with_spill(c.text, c.limits, std::nullopt, "p");
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(r.text, c.expected);
  }
}

const CutLimits kSmall{4, 1, CutLimits::Keep::kHead};

std::filesystem::path spilled_path(const std::string& cut_text) {
  static const std::regex re(" Full output saved to (.*) \u2014 Grep it, or Read it with offset/limit\\.\\]$");
  std::smatch m;
  if (!std::regex_search(cut_text, m, re)) return {};
  return m[1].str();
}

TEST(TruncateWithSpill, SpillsTheWholeTextUnderNewNames) {
  test_files::TempDir dir;
  const std::filesystem::path scratch = dir / "sess";  // created on demand
  const std::string text = "first\nsecond\n";
  const auto a = tools::truncate_with_spill_at(text, kSmall, scratch, "bash-stdout", 1700000000123);
  const auto b = tools::truncate_with_spill_at(text, kSmall, scratch, "bash-stdout", 1700000000123);
  ASSERT_TRUE(a.cut && b.cut);
  const auto pa = spilled_path(a.text), pb = spilled_path(b.text);
  ASSERT_FALSE(pa.empty()) << a.text;
  ASSERT_FALSE(pb.empty()) << b.text;
  EXPECT_NE(pa, pb);  // same millisecond, different sequence numbers
  EXPECT_EQ(pa.parent_path(), scratch / "tool-output");
  EXPECT_TRUE(std::regex_match(pa.filename().string(), std::regex("bash-stdout-1700000000123-[0-9]+\\.log")));
  EXPECT_EQ(test_files::read(pa), text);
  EXPECT_EQ(test_files::read(pb), text);
  EXPECT_TRUE(a.text.starts_with("firs\n\n[truncated: no complete line fits the 0KB limit; kept 4 "
                                 "bytes of a single 5-byte line. Full output saved to "));
  // Nothing is spilled for a text that is not cut.
  EXPECT_FALSE(tools::truncate_with_spill(text, {100, 10, CutLimits::Keep::kHead}, scratch, "x").cut);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "tool-output"), {}), 2);
}

TEST(TruncateWithSpill, NeverWritesThroughAPlantedLink) {
  test_files::TempDir dir;
  const std::filesystem::path scratch = dir.path();
  const std::filesystem::path victim = dir / "victim.txt";
  test_files::write(victim, "precious");
  const int64_t ms = 1700000000999;
  // Learn the next sequence number, then plant a link under the name the next spill will take.
  const auto first = tools::truncate_with_spill_at("aaaaaa\nb\n", kSmall, scratch, "bash-stderr", ms);
  const std::string name = spilled_path(first.text).filename().string();
  const uint64_t seq = std::stoull(name.substr(name.rfind('-') + 1));
  const auto planted = scratch / "tool-output" / ("bash-stderr-" + std::to_string(ms) + "-" +
                                                  std::to_string(seq + 1) + ".log");
  std::filesystem::create_symlink(victim, planted);

  test_log::LogCapture log;
  const auto second = tools::truncate_with_spill_at("secret\nlines\n", kSmall, scratch, "bash-stderr", ms);
  EXPECT_TRUE(second.cut);
  EXPECT_TRUE(second.text.ends_with(" Narrow the request to see more.]")) << second.text;
  EXPECT_EQ(test_files::read(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  EXPECT_NE(log.text().find("warning tool output spill failed"), std::string::npos) << log.text();
}

TEST(TruncateWithSpill, FailuresGiveNoSpill) {
  test_files::TempDir dir;
  // The folder cannot be made (a file holds its name): no spill, and nothing logged.
  test_files::write(dir / "blocked" / "tool-output", "a file");
  {
    test_log::LogCapture log;
    const auto r = tools::truncate_with_spill("abcdef\n", kSmall, dir / "blocked", "bash-stdout");
    EXPECT_TRUE(r.text.ends_with(" Narrow the request to see more.]"));
    EXPECT_EQ(log.text(), "");
  }
  // The write fails (disk full): a warning, no spill, and no partial file left behind.
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kWrite, ENOSPC, "tool-output");
  test_log::LogCapture log;
  const auto r = tools::truncate_with_spill("abcdef\n", kSmall, dir / "full", "bash-stdout");
  EXPECT_TRUE(r.text.ends_with(" Narrow the request to see more.]"));
  EXPECT_NE(log.text().find("warning tool output spill failed"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "full" / "tool-output"));
}

// ---- notifications ----

struct ManualClock {
  runtime::TimePoint now = runtime::TimePoint(std::chrono::hours(1));
  OutputNotifier::NowFn fn() {
    return [this] { return now; };
  }
};

struct Sink {
  std::optional<rpc::OutgoingReceiver> rx;
  std::optional<rpc::Outgoing> tx;
  Sink() {
    auto [t, r] = runtime::make_queue<std::string>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto l = rx->try_recv()) out.push_back(std::move(*l));
    return out;
  }
};

std::string line(std::string_view chunk, std::string_view stream) {
  nlohmann::json params = {{"chunk", chunk}, {"commandShellId", "bash"}, {"sessionId", "s1"},
                           {"stream", stream}, {"toolCallId", "t1"}};
  return R"({"jsonrpc":"2.0","method":"tools.output","params":)" + params.dump() + "}\n";
}

TEST(OutputNotifier, FlushesByAgeAndKeepsTheOrder) {
  ManualClock clock;
  Sink sink;
  OutputNotifier n("s1", "t1", "bash", sink.tx, clock.fn());
  n.push(OutputStream::kStdout, "a");
  n.push(OutputStream::kStderr, "b");
  n.flush_if_due();  // nothing is due yet
  EXPECT_TRUE(sink.lines().empty());
  clock.now += 100ms;
  n.push(OutputStream::kStdout, "c");  // text arriving 100 ms after the last send flushes
  EXPECT_EQ(sink.lines(), std::vector<std::string>{line("ac", "stdout")});
  n.push(OutputStream::kStdout, "d");
  clock.now += 99ms;
  n.flush_if_due();
  EXPECT_TRUE(sink.lines().empty());
  clock.now += 1ms;
  n.flush_if_due();  // stdout first, then stderr
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{line("d", "stdout"), line("b", "stderr")}));
  n.push(OutputStream::kStderr, "e\n\"quoted\"");
  n.finish();
  EXPECT_EQ(sink.lines(), std::vector<std::string>{line("e\n\"quoted\"", "stderr")});
  EXPECT_EQ(n.sent_count(), 4u);
}

TEST(OutputNotifier, FlushesBySizeWithoutSplittingABuffer) {
  ManualClock clock;
  Sink sink;
  OutputNotifier n("s1", "t1", "bash", sink.tx, clock.fn());
  n.push(OutputStream::kStdout, std::string(16383, 'x'));
  EXPECT_TRUE(sink.lines().empty());
  n.push(OutputStream::kStdout, std::string(8192, 'y'));  // crosses 16,384: sent whole
  EXPECT_EQ(sink.lines(), std::vector<std::string>{line(std::string(16383, 'x') + std::string(8192, 'y'), "stdout")});
}

TEST(OutputNotifier, StopsAt1024AndSendsOneClosingNotice) {
  ManualClock clock;
  Sink sink;
  OutputNotifier n("s1", "t1", "bash", sink.tx, clock.fn());
  const std::string chunk = std::string(16383, 'z') + "\n";
  for (int i = 0; i < 1030; ++i) n.push(OutputStream::kStdout, chunk);
  n.push(OutputStream::kStderr, "tail");
  n.finish();
  std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_EQ(lines[1023], line(chunk, "stdout"));
  EXPECT_EQ(lines[1024],
            line("\n\n[tool output notifications truncated: omitted 98308 bytes and 7 lines]",
                 "stdout"));
  EXPECT_EQ(n.omitted_bytes(), 98308u);
}

TEST(OutputNotifier, WithoutASinkOrWithAClosedQueue) {
  ManualClock clock;
  {
    OutputNotifier n("s1", "t1", "bash", std::nullopt, clock.fn());
    n.push(OutputStream::kStdout, std::string(20000, 'x'));
    clock.now += 1s;
    n.flush_if_due();
    n.finish();
    EXPECT_EQ(n.sent_count(), 0u);
    EXPECT_EQ(n.omitted_bytes(), 20000u);  // counted, but no closing notice without a sink
  }
  Sink sink;
  sink.rx.reset();  // the host shut its writer down
  OutputNotifier n("s1", "t1", "bash", sink.tx, clock.fn());
  n.push(OutputStream::kStdout, std::string(20000, 'x'));
  n.finish();
  EXPECT_EQ(n.sent_count(), 1u);  // dropped by the queue; the call goes on
}

}  // namespace
