// A soak of sessions working side by side through the shipped host in serve mode: requests kept
// in flight (24 by default) by as many lanes, each going on and on through a session's life in
// one project: create it, run Bash (a bare command, one that names its scratch folder, one that
// leaves a job behind), Read, Glob, Grep, Write, append a message, fork it, run Bash in the copy,
// delete both. Sessions come and go all the while, so every Bash call gets a sandbox of a session
// of its own while others are made, forked and removed.
//
// Target: every Bash call runs (exit code 0, in its own session's scratch folder) and every other
// request succeeds; the program ends with status 1 otherwise. Reported: requests and Bash calls
// per second, and the failures, the first few in full.
//
//   bench_bash_soak [--seconds N] [--inflight N] [--host PATH] [--base PATH]
//
// --seconds: how long lanes start new work (60 by default); --base runs the same soak against
// another build of the host afterwards (its runner program beside it), for a figure to read
// this one against. Login shells run with an empty home folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fail.h"
#include "host_over_pipes.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const json kShell = {{"expectedCommandShellId", "bash"}, {"expectedCommandShellDialect", "posix"}};

// The steps of a lane's round, in order; a round starts again at kCreate.
enum Step {
  kCreate,
  kConfigure,
  kBashTrue,
  kBashScratch,
  kBashJob,
  kRead,
  kGlob,
  kGrep,
  kWrite,
  kAppend,
  kFork,
  kBashFork,
  kDeleteFork,
  kDelete,
  kSteps
};

struct Lane {
  int step = kCreate;
  std::string session, fork;
  std::string pending;  // the id of the request in flight, empty when none
};

struct Totals {
  uint64_t requests = 0, bash = 0, bash_failed = 0, other_failed = 0;
  std::vector<std::string> first_failures;
  void failed(bool bash_call, std::string what) {
    (bash_call ? bash_failed : other_failed)++;
    if (first_failures.size() < 5) first_failures.push_back(std::move(what));
  }
};

class Soak {
 public:
  Soak(const fs::path& base, const std::string& bin, int inflight)
      : data_(base / "data"), workspace_(base / "project"), home_(base / "home") {
    for (const fs::path& d : {data_, workspace_, home_}) fs::create_directories(d);
    std::ofstream(workspace_ / "README") << "a project to soak in\n";
    std::ofstream(workspace_ / "notes.txt") << "project notes\n";
    host_ = std::make_unique<bench::HostOverPipes>(data_, home_, std::vector<std::string>{}, bin);
    host_->call("app.handshake", {{"protocolVersion", 11}});
    lanes_.resize(size_t(inflight));
  }

  Totals run(std::chrono::seconds duration) {
    const auto until = Clock::now() + duration;
    for (size_t i = 0; i < lanes_.size(); ++i) send(i);
    size_t busy = lanes_.size();
    while (busy > 0) {
      const std::string line = host_->next_line();
      json msg = json::parse(line, nullptr, false);
      if (!msg.is_object() || !msg.contains("id")) continue;  // a notification
      auto it = by_id_.find(msg["id"].get<std::string>());
      if (it == by_id_.end()) continue;
      const size_t lane = it->second;
      by_id_.erase(it);
      totals_.requests++;
      answered(lanes_[lane], msg);
      // A lane ends only between rounds: what it made is deleted before it stops.
      if (lanes_[lane].step == kCreate && Clock::now() >= until) {
        --busy;
        continue;
      }
      send(lane);
    }
    return totals_;
  }

 private:
  json tool(const std::string& session, const std::string& name, json args) {
    json p = {{"sessionId", session},
              {"toolCallId", "soak-" + std::to_string(++calls_)},
              {"toolName", name},
              {"args", std::move(args)},
              {"mode", "agent"}};
    if (name == "Bash") p.update(kShell);
    return p;
  }

  void send(size_t lane) {
    Lane& l = lanes_[lane];
    std::string method = "tools.execute";
    json params;
    switch (l.step) {
      case kCreate:
        method = "session.create";
        params = {{"projectPath", workspace_.string()}, {"mode", "agent"}};
        break;
      case kConfigure:
        method = "session.configure";
        params = {{"id", l.session}, {"mode", "agent"}, {"permissionMode", "auto"}};
        break;
      case kBashTrue:
        params = tool(l.session, "Bash", {{"command", "true"}});
        break;
      case kBashScratch:
        params = tool(l.session, "Bash", {{"command", "printf %s \"$TARN_SCRATCH_DIR\""}});
        break;
      case kBashJob:
        params = tool(l.session, "Bash",
                      {{"command", "exec >/dev/null 2>&1; "
                                   "(sleep 0.2; echo done > \"$TARN_SCRATCH_DIR/job\") &"}});
        break;
      case kRead:
        params = tool(l.session, "Read", {{"path", "README"}});
        break;
      case kGlob:
        params = tool(l.session, "Glob", {{"pattern", "*"}});
        break;
      case kGrep:
        params = tool(l.session, "Grep", {{"pattern", "project"}});
        break;
      case kWrite:
        params = tool(l.session, "Write",
                      {{"path", "out-" + l.session + ".txt"}, {"content", "written\n"}});
        break;
      case kAppend:
        method = "session.appendMessage";
        params = {{"sessionId", l.session},
                  {"message",
                   {{"id", "m-" + std::to_string(++calls_)},
                    {"role", "user"},
                    {"createdAt", "2026-01-01T00:00:00.000Z"},
                    {"content", "hello"}}}};
        break;
      case kFork:
        method = "session.fork";
        params = {{"sessionId", l.session}};
        break;
      case kBashFork:
        params = tool(l.fork, "Bash", {{"command", "true"}});
        break;
      case kDeleteFork:
        method = "session.delete";
        params = {{"id", l.fork}};
        break;
      case kDelete:
        method = "session.delete";
        params = {{"id", l.session}};
        break;
    }
    l.pending = host_->send(method, params);
    by_id_[l.pending] = size_t(&l - lanes_.data());
  }

  // Checks the answer to the lane's step and moves the lane on. A failed create or fork starts
  // the round again (there is nothing to go on with); any other failure is counted and passed.
  void answered(Lane& l, const json& msg) {
    const bool bash = l.step == kBashTrue || l.step == kBashScratch || l.step == kBashJob ||
                      l.step == kBashFork;
    if (bash) totals_.bash++;
    const std::string what = "step " + std::to_string(l.step) + ": " + msg.dump().substr(0, 400);
    if (!msg.contains("result")) {
      totals_.failed(bash, what);
      if (l.step == kCreate || l.step == kFork) {
        l.step = l.step == kCreate ? kCreate : kDelete;
        return;
      }
    } else {
      const json& r = msg["result"];
      if (l.step == kCreate) l.session = r["session"]["id"];
      if (l.step == kFork) l.fork = r["session"]["id"];
      const bool tool_call = (l.step >= kBashTrue && l.step <= kWrite) || l.step == kBashFork;
      if (tool_call) {
        bool good = r.value("ok", false);
        if (good && bash) {
          const json& c = r["content"];
          good = c.value("exitCode", -1) == 0;
          if (good && l.step == kBashScratch)
            good = c.value("stdout", "") == (data_ / "scratch" / l.session).string();
        }
        if (!good) totals_.failed(bash, what);
      }
    }
    l.step = (l.step + 1) % kSteps;
  }

  fs::path data_, workspace_, home_;
  std::unique_ptr<bench::HostOverPipes> host_;
  std::vector<Lane> lanes_;
  std::map<std::string, size_t> by_id_;
  Totals totals_;
  uint64_t calls_ = 0;
};

bool report(const char* which, const std::string& bin, std::chrono::seconds duration, int inflight) {
  std::string templ = (fs::temp_directory_path() / "velt-soak-XXXXXX").string();
  const char* made = ::mkdtemp(templ.data());
  if (made == nullptr) bench::die("mkdtemp");
  const fs::path base = fs::canonical(made);
  Totals t;
  const auto start = Clock::now();
  {
    Soak soak(base, bin, inflight);
    t = soak.run(duration);
  }  // the host shuts down here
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  fs::remove_all(base, ec);
  std::printf("%-5s %s: %llu requests (%.0f/s), %llu Bash calls (%.1f/s), %llu Bash failed, "
              "%llu other requests failed, in %.0f s with %d in flight\n",
              which, bin.c_str(), (unsigned long long)t.requests, double(t.requests) / secs,
              (unsigned long long)t.bash, double(t.bash) / secs,
              (unsigned long long)t.bash_failed, (unsigned long long)t.other_failed, secs,
              inflight);
  for (const std::string& f : t.first_failures) std::printf("      %s\n", f.c_str());
  std::fflush(stdout);
  return t.bash_failed == 0 && t.other_failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, inflight = 24;
  std::string host = VELT_HOST_BIN, base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bench::die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--seconds") {
      seconds = std::atoi(value().c_str());
    } else if (a == "--inflight") {
      inflight = std::atoi(value().c_str());
    } else if (a == "--host") {
      host = value();
    } else if (a == "--base") {
      base = value();
    } else {
      bench::die("usage: bench_bash_soak [--seconds N] [--inflight N] [--host PATH] [--base PATH]");
    }
  }
  if (seconds < 1 || inflight < 1) bench::die("--seconds and --inflight must be positive");
  bool good = report("this", host, std::chrono::seconds(seconds), inflight);
  if (!base.empty()) (void)report("base", base, std::chrono::seconds(seconds), inflight);
  return good ? 0 : 1;
}
