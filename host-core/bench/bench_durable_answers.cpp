// What forcing hand-made changes to the device before their answer costs: `settings.set`,
// `secrets.set`, `session.delete`, `session.appendMessage` and a reviewed `Write` (of a 4 KiB file
// over an existing one, so its copy is taken) through the shipped host over real pipes, each
// call timed from its request line to its answer. With VELT_BENCH_BASELINE_HOST naming another
// build's host (the one before the forces), both hosts run at once and each call is made on one
// and then on the other, so load changing during the run falls on both alike.
// Targets: the hand-made changes at most 15 ms at p99; appends within 1.1x of the baseline's p50.
//
//   bench_durable_answers [--runs=N]   (default 200 calls of each kind per host)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fail.h"
#include "host_over_pipes.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Subject {
  Subject(std::string n, std::string b, fs::path d)
      : name(std::move(n)), bin(std::move(b)), dir(std::move(d)) {}
  std::string name;
  std::string bin;
  fs::path dir;
  std::unique_ptr<bench::HostOverPipes> host;
  std::string session;
  int serial = 0;
  std::string session_to_delete;
  std::vector<double> samples;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double timed(const std::function<void()>& fn) {
  const auto a = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

std::string message_id(Subject& s) { return "m" + std::to_string(++s.serial); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(5, std::atoi(argv[i] + 7));

  const fs::path work =
      fs::temp_directory_path() / ("velt-bench-durable-" + std::to_string(getpid()));
  std::vector<Subject> subjects;
  if (const char* b = std::getenv("VELT_BENCH_BASELINE_HOST"); b && *b)
    subjects.emplace_back("baseline", b, work / "baseline");
  subjects.emplace_back("this build", VELT_HOST_BIN, work / "this");
  const std::string content(4096, 'x');
  for (auto& s : subjects) {
    fs::create_directories(s.dir / "ws");
    s.host = std::make_unique<bench::HostOverPipes>(s.dir / "data", s.dir / "home",
                                                    std::vector<std::string>{}, s.bin);
    s.session = bench::open_tool_session(*s.host, fs::canonical(s.dir / "ws").string());
    // The file every timed Write replaces.
    s.host->call("tools.execute", {{"sessionId", s.session},
                                   {"toolCallId", "w0"},
                                   {"toolName", "Write"},
                                   {"args", {{"path", "f.txt"}, {"content", content}}},
                                   {"mode", "agent"}});
  }

  struct Kind {
    const char* name;
    bool hand_made;
    std::function<void(Subject&)> untimed;  // before each timed call
    std::function<void(Subject&)> call;
  };
  const std::vector<Kind> kinds = {
      {"settings.set", true, nullptr,
       [](Subject& s) {
         s.host->call_raw("settings.set", {{"theme", s.serial++ % 2 ? "dark" : "light"}});
       }},
      {"secrets.set", true, nullptr,
       [](Subject& s) {
         s.host->call_raw("secrets.set",
                          {{"secretRef", "bench"}, {"value", std::to_string(s.serial++)}});
       }},
      {"session.delete", true,
       [](Subject& s) {
         // A session with a transcript, so its files are removed too.
         std::string id = s.host->call("session.create", json::object())["session"]["id"];
         s.host->call_raw("session.appendMessage", {{"sessionId", id},
                                                    {"message",
                                                     {{"id", message_id(s)},
                                                      {"role", "user"},
                                                      {"createdAt", "2026-01-01T00:00:00.000Z"},
                                                      {"content", "hi"}}}});
         s.session_to_delete = id;
       },
       [](Subject& s) {
         s.host->call_raw("session.delete", {{"id", s.session_to_delete}});
       }},
      {"session.appendMessage", false, nullptr,
       [](Subject& s) {
         s.host->call_raw("session.appendMessage", {{"sessionId", s.session},
                                                    {"message",
                                                     {{"id", message_id(s)},
                                                      {"role", "user"},
                                                      {"createdAt", "2026-01-01T00:00:00.000Z"},
                                                      {"content", std::string(300, 'a')}}}});
       }},
      {"Write (reviewed)", true, nullptr,
       [&content](Subject& s) {
         std::string r = s.host->call_raw(
             "tools.execute",
             {{"sessionId", s.session},
              {"toolCallId", "w" + std::to_string(++s.serial)},
              {"toolName", "Write"},
              {"args", {{"path", "f.txt"}, {"content", content + std::to_string(s.serial)}}},
              {"mode", "agent"}});
         if (r.find("\"isError\":true") != std::string::npos)
           bench::die("Write failed: " + r.substr(0, 400));
       }},
  };

  std::printf("%d calls of each kind per host; wall-clock from request line to answer, ms\n", runs);
  std::printf("%-22s", "method");
  for (const auto& s : subjects) std::printf(" %12s p50 %8s p99", s.name.c_str(), "");
  std::printf("\n");
  bool met = true;
  for (const auto& k : kinds) {
    for (auto& s : subjects) s.samples.clear();
    for (int i = 0; i < runs + 3; ++i) {
      for (auto& s : subjects) {
        if (k.untimed) k.untimed(s);
        const double ms = timed([&] { k.call(s); });
        if (i >= 3) s.samples.push_back(ms);  // the first calls warm up
      }
    }
    std::printf("%-22s", k.name);
    for (const auto& s : subjects)
      std::printf(" %16.2f %12.2f", percentile(s.samples, 0.5), percentile(s.samples, 0.99));
    const Subject& mine = subjects.back();
    if (k.hand_made && percentile(mine.samples, 0.99) > 15.0) met = false;
    if (!k.hand_made && subjects.size() > 1) {
      const double ratio = percentile(mine.samples, 0.5) / percentile(subjects[0].samples, 0.5);
      std::printf("   x%.2f", ratio);
      if (ratio > 1.1) met = false;
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("targets (hand-made p99 <= 15 ms; appends <= 1.1x the baseline's p50): %s\n",
              met ? "met" : "NOT met");
  for (auto& s : subjects) s.host.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
