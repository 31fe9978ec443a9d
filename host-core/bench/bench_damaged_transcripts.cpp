// Reading a session whose transcript holds damaged lines, through the whole host over pipes: a
// transcript of 20 MB (10,000 messages of about 2 KB) with 0, 200 and 2,000 damaged lines (one
// byte of a message's text replaced by 0xFF, which is not UTF-8). For each, on a fresh host:
//   open   `session.get` with messageLimit 50, the first read of the session (its layout is
//          scanned; the layout cache file is removed before each run);
//   whole  `session.get` without a window (contentLimit 100, so the answer stays small and the
//          figure is the host's reading, not this program's);
// and, for both, the wait of a `settings.get` sent right behind it (the state lock it queues on).
// Prints the p50 of each.
//
// Target: a damaged line costs its own length, so no figure with 200 or 2,000 damaged lines is
// more than 10 % above the same host's figure for the undamaged file in the same run.
//
//   bench_damaged_transcripts [--runs=N] [--damaged=0,200,2000]
//   VELT_BENCH_BASELINE_HOST=<another build's velt-host-core>   measures it too, in the same run
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fail.h"
#include "host_over_pipes.h"
#include "transcripts/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr int kMessages = 10000;
constexpr const char* kCreated = "2026-01-01T00:00:00.000Z";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The transcript of session `id`: a header and kMessages message lines of about 2 KB, `damaged`
// of them spread evenly with one byte of their text made 0xFF.
std::string transcript(const std::string& id, int damaged) {
  std::string out = *transcripts::header_line(id, kCreated) + "\n";
  const int every = damaged > 0 ? kMessages / damaged : 0;
  for (int i = 0; i < kMessages; ++i) {
    transcripts::MessageRecord m;
    m.id = "m-" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.blocks = json::Value::array(
        {json::Value{{"type", "text"}, {"text", std::string(1950 + i % 100, 'a' + i % 26)}}});
    m.created_at = kCreated;
    std::string line = *transcripts::tagged("message", m);
    if (every > 0 && i % every == every / 2) line[line.size() / 2] = '\xff';
    out += line;
    out += '\n';
  }
  return out;
}

struct Figures {
  double open = 0, settings_open = 0, whole = 0, settings_whole = 0;
};

// Sends `request` and a settings.get right behind it; returns the request's time and the
// settings.get's wait, both from the moment the request was sent.
std::pair<double, double> with_settings_behind(bench::HostOverPipes& host,
                                               const std::string& method, const Json& params) {
  Clock::time_point done{};
  std::string id;
  host.on_other_line([&](const std::string& line) {
    if (line.starts_with(bench::HostOverPipes::response_head(id))) done = Clock::now();
  });
  const auto t0 = Clock::now();
  id = host.send(method, params);
  const std::string settings = host.exchange("settings.get", Json::object());
  const double settings_ms = ms_since(t0);
  if (settings.find("\"result\"") == std::string::npos) bench::die("settings.get: " + settings);
  if (done == Clock::time_point{}) {
    const std::string got = host.await(id);
    if (got.find("\"result\"") == std::string::npos) bench::die(method + ": " + got.substr(0, 300));
    done = Clock::now();
  }
  host.on_other_line({});
  return {std::chrono::duration<double, std::milli>(done - t0).count(), settings_ms};
}

Figures measure(const std::string& bin, const fs::path& work, int damaged, int runs) {
  std::vector<double> open, settings_open, whole, settings_whole;
  for (int r = 0; r < runs; ++r) {
    const fs::path root = work / ("root-" + std::to_string(damaged) + "-" + std::to_string(r));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    bench::HostOverPipes host(root / "data", root / "home", {}, bin);
    host.call("app.handshake", {{"protocolVersion", 11}});
    const std::string id = host.call("session.create", Json::object())["session"]["id"];
    fs::create_directories(root / "data" / "sessions");
    {
      std::ofstream f(root / "data" / "sessions" / (id + ".jsonl"), std::ios::binary);
      f << transcript(id, damaged);
      if (!f) bench::die("write transcript");
    }
    auto [o, so] = with_settings_behind(host, "session.get", {{"id", id}, {"messageLimit", 50}});
    open.push_back(o);
    settings_open.push_back(so);
    auto [w, sw] = with_settings_behind(host, "session.get", {{"id", id}, {"contentLimit", 100}});
    whole.push_back(w);
    settings_whole.push_back(sw);
  }
  fs::remove_all(work);
  return {p50(open), p50(settings_open), p50(whole), p50(settings_whole)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> counts = {0, 200, 2000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.starts_with("--damaged=")) {
      counts.clear();
      std::string list = a.substr(10);
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        counts.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
  }
  struct Subject {
    std::string name, bin;
  };
  std::vector<Subject> subjects;
  if (const char* b = std::getenv("VELT_BENCH_BASELINE_HOST"); b && *b) {
    subjects.push_back({"baseline", b});
  }
  subjects.push_back({"this build", VELT_HOST_BIN});
  const fs::path work =
      fs::temp_directory_path() / ("velt-bench-damaged-" + std::to_string(getpid()));

  std::printf("transcript of %d messages (~20 MB); p50 of %d runs, milliseconds\n", kMessages,
              runs);
  std::printf("%-12s %8s %10s %16s %10s %16s\n", "host", "damaged", "open", "settings.get", "whole",
              "settings.get");
  bool met = true;
  for (const auto& s : subjects) {
    Figures clean;
    for (int damaged : counts) {
      Figures f = measure(s.bin, work, damaged, runs);
      if (damaged == 0) clean = f;
      std::printf("%-12s %8d %10.1f %16.1f %10.1f %16.1f\n", s.name.c_str(), damaged, f.open,
                  f.settings_open, f.whole, f.settings_whole);
      std::fflush(stdout);
      if (s.bin == VELT_HOST_BIN && damaged > 0 && clean.open > 0 &&
          (f.open > clean.open * 1.1 || f.whole > clean.whole * 1.1)) {
        met = false;
      }
    }
  }
  std::printf("target (this build: damaged within 10%% of undamaged): %s\n",
              met ? "met" : "NOT met");
  return 0;
}
