// What forcing hand-made changes to the device before their answer costs: `settings.set`,
// `secrets.set`, `session.delete`, `session.appendMessage` and a reviewed `Write` (of a 4 KiB file
// over an existing one, so its copy is taken) through the shipped host over real pipes, each
// call timed from its request line to its answer. With VELT_BENCH_BASELINE_HOST naming another
// build's host (the one before the forces), both hosts run at once and each call is made on one
// and then on the other (which goes first alternates), so load changing during the run falls on
// both alike.
// Targets: the hand-made changes at most 15 ms at p99; appends within 1.1x of the baseline's p50.
// The floor is measured beside them, in the same folder and interleaved with the calls, and the
// machine's load average before and after:
//   device round     a 4 KiB overwrite forced with fdatasync: a cache flush, what forcing the
//                    database's log costs (the one round of settings.set and of session.delete,
//                    whose files' removal is not forced: a note in the same commit names them);
//   folder round     a file removed and its folder forced: a commit of the file system's journal,
//                    which it shares with every other writer of the file system (secrets.delete's
//                    round);
//   replacement      a new 4 KiB file forced, renamed over the old and its folder forced: two
//                    journal commits in a row, the least a durable replacement costs (secrets.set;
//                    a reviewed Write's two rounds are the same, with the copy forced beside the
//                    new file).
//
//   bench_durable_answers [--runs=N]   (default 200 calls of each kind per host)
#include <fcntl.h>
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

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The first three fields: 1, 5 and 15 minutes.
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + (i ? 1 : 0));
  return text.substr(0, end);
}

// One device round: a 4 KiB write to `fd` forced with fdatasync, timed.
double device_round(int fd, int i) {
  static const std::string block(4096, 'r');
  if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 64) * 4096) < 0)
    bench::die("write the floor file");
  return timed([fd] {
    if (::fdatasync(fd) != 0) bench::die("fdatasync the floor file");
  });
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) bench::die("fsync folder " + dir.string());
  ::close(fd);
}

int create_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    bench::die("write " + path.string());
  return fd;
}

// One journal round: a file (made untimed) removed and its folder forced, timed.
double folder_round(const fs::path& dir) {
  ::close(create_file(dir / "gone", "g"));
  sync_folder(dir);
  return timed([&] {
    if (::unlink((dir / "gone").c_str()) != 0) bench::die("unlink");
    sync_folder(dir);
  });
}

// A durable replacement of a 4 KiB file, timed: the new file forced, renamed, its folder forced.
double replacement(const fs::path& dir) {
  static const std::string block(4096, 's');
  return timed([&] {
    const int fd = create_file(dir / "next.tmp", block);
    if (::fsync(fd) != 0) bench::die("fsync the new file");
    ::close(fd);
    if (::rename((dir / "next.tmp").c_str(), (dir / "next").c_str()) != 0) bench::die("rename");
    sync_folder(dir);
  });
}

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

  const int floor_fd = ::open((work / "floor").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (floor_fd < 0) bench::die("open the floor file");
  std::vector<double> floor, folder_floor, replace_floor;
  const fs::path floor_dir = work / "floor-folder";
  fs::create_directories(floor_dir);
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("%d calls of each kind per host; wall-clock from request line to answer, ms\n", runs);
  std::printf("%-22s", "method");
  for (const auto& s : subjects) std::printf(" %12s p50 %8s p99", s.name.c_str(), "");
  std::printf("\n");
  bool met = true;
  for (const auto& k : kinds) {
    for (auto& s : subjects) s.samples.clear();
    for (int i = 0; i < runs + 3; ++i) {
      // Which host goes first changes each time: the second call may meet the device still busy
      // with the first's work.
      for (size_t j = 0; j < subjects.size(); ++j) {
        Subject& s = subjects[i % 2 ? subjects.size() - 1 - j : j];
        if (k.untimed) k.untimed(s);
        const double ms = timed([&] { k.call(s); });
        if (i >= 3) s.samples.push_back(ms);  // the first calls warm up
      }
      floor.push_back(device_round(floor_fd, i));
      folder_floor.push_back(folder_round(floor_dir));
      replace_floor.push_back(replacement(floor_dir));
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
  std::printf("floor, interleaved with the calls:\n");
  std::printf("%-22s %16.2f %12.2f   (fdatasync of a 4 KiB overwrite)\n", "device round",
              percentile(floor, 0.5), percentile(floor, 0.99));
  std::printf("%-22s %16.2f %12.2f   (unlink, folder fsync)\n", "folder round",
              percentile(folder_floor, 0.5), percentile(folder_floor, 0.99));
  std::printf("%-22s %16.2f %12.2f   (new 4 KiB file fsync, rename, folder fsync)\n",
              "replacement", percentile(replace_floor, 0.5), percentile(replace_floor, 0.99));
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("targets (hand-made p99 <= 15 ms; appends <= 1.1x the baseline's p50): %s\n",
              met ? "met" : "NOT met");
  ::close(floor_fd);
  for (auto& s : subjects) s.host.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
