// Configuration sync of whole hosts against a bare libcurl loop, in the same run and on the same
// loopback servers: Nephele (strict mode), then Apache mod_dav_fs (append-only mode).
//
// Two shipped hosts over pipes, each with its own data root, home and capability folder; A holds
// 1,000 subagents of 2 KiB, B none. A configures a new vault and B joins it; then A's first
// `configSync.syncNow` (it publishes everything) and B's first (it downloads, merges and lists
// the approvals) are timed as the client sees them, request line to response line. Between the
// hosts and the server sits the counting proxy of the sync tests (tests/webdav/fault_proxy.mjs
// --log), which records every exchange: method, path, body sizes, conditional headers.
//
// The baseline replays each recorded run with one reused libcurl easy handle, through the same
// proxy, into a directory of its own on the same server: the same requests in the same order,
// the same request body sizes (random bytes for PUT bodies, the recorded bodies otherwise), the
// same conditional headers (If-Match with the tag the loop itself last read for that path). The
// requests of both configures are replayed first, untimed, so the loop meets the server in the
// state the hosts met it; each replayed answer must have the recorded status. The loop's own
// exchanges are counted by the proxy too and must match the hosts' in number and method.
// Target: host time <= 1.3x the loop's.
//
//   bench_config_sync_hosts [--rounds N] [--warmup N] [--only nephele|apache] [--perf DIR]
//                           [--perf-stat]
//
// Each round uses a new vault and new hosts; the figures are the medians over rounds (default
// 5: a shared machine's load moves single rounds by a quarter either way). Untimed warm-up
// rounds come first (default 1): in a round the loop always runs after the host, so without one
// the host alone would meet the server's cold start (workers being spawned, its files not yet
// cached), which made the first round's host slower by up to 0.6 s. With --perf, the first
// timed round's host runs are recorded with `perf record -g` into DIR;
// with --perf-stat, every host run is counted by `perf stat` (instructions, CPU time, context
// switches, page faults: figures the load of a shared machine disturbs less than the times).
// Prints per server and device: host and loop times, the ratio, the host's CPU time (all
// threads), the request counts by method, and how each side's time splits between its own work
// (before the first request, from an answer to the next request and after the last answer, as
// the proxy sees them) and the proxy's and server's. When Node, the npm packages or Apache are
// missing, says so and measures nothing for that server (status 0).
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/webdav_servers.h"
#include "fail.h"
#include "host_over_pipes.h"
#include "platform/spawn.h"
#include "subagent_documents.h"
#include "text/base64.h"

namespace {

namespace fs = std::filesystem;
using bench::die;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "correct horse battery";
constexpr size_t kSubagentBytes = 2048;
constexpr double kTarget = 1.3;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point t0) { return ms_between(t0, Clock::now()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User plus system time of a process, all its threads, in milliseconds.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// --- The proxy's log ---------------------------------------------------------------------------

struct Exchange {
  std::string method;
  std::string path;
  int status = 0;
  size_t req_bytes = 0;
  size_t res_bytes = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::string> body;             // the recorded body (not for PUT)
  int64_t arrived_us = 0, answered_us = 0;     // at the proxy, monotonic clock
};

// A time point in microseconds of the monotonic clock, the proxy's clock too (Node's hrtime reads
// the same one).
int64_t monotonic_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Where a run's time went, as the proxy saw its exchanges: the client's own work (with the trips
// to and from the proxy) before the first request's arrival, from each answer to the next
// request's arrival, and after the last answer; and the proxy's and server's, from each
// request's arrival to its answer. `start_us` and `end_us` bound the run.
struct TimeSplit {
  double head_ms = 0, client_ms = 0, tail_ms = 0, server_ms = 0;
};
TimeSplit split_of(const std::vector<Exchange>& log, int64_t start_us, int64_t end_us) {
  TimeSplit t;
  for (size_t i = 0; i < log.size(); ++i) {
    t.server_ms += double(log[i].answered_us - log[i].arrived_us) / 1000;
    if (i > 0) t.client_ms += double(log[i].arrived_us - log[i - 1].answered_us) / 1000;
  }
  if (!log.empty()) {
    t.head_ms = double(log.front().arrived_us - start_us) / 1000;
    t.tail_ms = double(end_us - log.back().answered_us) / 1000;
  }
  return t;
}

class Proxy {
 public:
  Proxy(std::unique_ptr<test_webdav::Server> server, fs::path log)
      : server_(std::move(server)), log_(std::move(log)) {}

  std::string url() const { return server_->url(""); }

  // Appends a mark to the log after every exchange answered so far.
  void mark(const std::string& name) {
    const std::string line = json{{"mark", name}}.dump();
    if (!server_->send_line(line)) die("proxy: cannot send a mark");
    for (;;) {
      auto got = server_->read_line(std::chrono::seconds(30));
      if (!got) die("proxy: no acknowledgement of mark " + name);
      if (got->starts_with("{\"ack\"") && json::parse(*got)["ack"] == line) return;
    }
  }

  // The exchanges logged between two marks.
  std::vector<Exchange> between(const std::string& from, const std::string& to) const {
    std::ifstream in(log_);
    std::string line;
    std::vector<Exchange> out;
    bool inside = false, closed = false;
    while (std::getline(in, line)) {
      const json j = json::parse(line);
      if (j.contains("mark")) {
        if (j["mark"] == from) inside = true;
        if (j["mark"] == to && inside) {
          closed = true;
          break;
        }
        continue;
      }
      if (!inside) continue;
      Exchange e;
      e.method = j["method"];
      e.path = j["path"];
      e.status = j["status"];
      e.req_bytes = j["reqBytes"];
      e.res_bytes = j["resBytes"];
      e.arrived_us = j.value("arrivedUs", int64_t{0});
      e.answered_us = j.value("answeredUs", int64_t{0});
      for (const auto& [k, v] : j["headers"].items()) e.headers[k] = v.get<std::string>();
      if (j.contains("body")) {
        auto decoded = text::base64_decode(j["body"].get<std::string>());
        if (!decoded) die("proxy log: bad body");
        e.body = std::move(*decoded);
      }
      out.push_back(std::move(e));
    }
    if (!closed) die("proxy log: no exchanges between " + from + " and " + to);
    return out;
  }

 private:
  std::unique_ptr<test_webdav::Server> server_;
  fs::path log_;
};

// --- The bare loop -----------------------------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the entity tag of the last answer.
size_t header_line(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(line);
  }
  return size * n;
}

// One recorded exchange made ready to replay under another directory.
struct Replay {
  std::string method;
  std::string url;
  std::string path;  // the key of the tag map
  std::string body;
  bool has_body = false;
  bool if_match = false;  // the tag comes from the loop's own last read of `path`
  std::vector<std::string> fixed_headers;
  int status = 0;
};

class BareLoop {
 public:
  BareLoop() : easy_(curl_easy_init()) {
    if (!easy_) die("curl_easy_init");
  }
  ~BareLoop() { curl_easy_cleanup(easy_); }

  // `from` and `to` are the first path segments ("/h0/" and "/b0/").
  static std::vector<Replay> prepare(const std::vector<Exchange>& log, const std::string& base,
                                     const std::string& from, const std::string& to,
                                     std::mt19937_64& rng) {
    std::vector<Replay> out;
    for (const auto& e : log) {
      Replay r;
      r.method = e.method;
      r.path = e.path;
      if (r.path.starts_with(from)) {
        r.path = to + r.path.substr(from.size());
      } else if (r.path + "/" == from) {
        r.path = to.substr(0, to.size() - 1);
      }
      r.url = base + r.path;
      r.status = e.status;
      if (e.method == "PUT") {
        r.body.resize(e.req_bytes);
        for (auto& c : r.body) c = static_cast<char>(rng());
        r.has_body = true;
      } else if (e.body && !e.body->empty()) {
        r.body = *e.body;
        r.has_body = true;
      } else if (e.req_bytes > 0) {
        die("proxy log: " + e.method + " " + e.path + " sent a body the log does not hold");
      }
      r.fixed_headers = {"Expect:"};
      bool content_type = false;
      for (const auto& [name, value] : e.headers) {
        if (name == "if-match") {
          r.if_match = true;
        } else if (name == "destination") {
          r.fixed_headers.push_back("Destination: " + value);
        } else {
          r.fixed_headers.push_back(name + ": " + value);
          content_type = content_type || name == "content-type";
        }
      }
      if (!content_type) r.fixed_headers.push_back("Content-Type:");
      out.push_back(std::move(r));
    }
    return out;
  }

  // Runs the requests in order; returns the number of answers whose status differs from the
  // recorded one (a failed transfer ends the benchmark).
  int run(const std::vector<Replay>& replays) {
    int mismatches = 0;
    first_mismatches_.clear();
    for (const auto& r : replays) {
      curl_easy_setopt(easy_, CURLOPT_URL, r.url.c_str());
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy_, CURLOPT_NOBODY, r.method == "HEAD" ? 1L : 0L);
      if (r.has_body) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
      }
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST,
                       r.method == "GET" || r.method == "HEAD" ? nullptr : r.method.c_str());
      curl_slist* headers = nullptr;
      for (const auto& h : r.fixed_headers) headers = curl_slist_append(headers, h.c_str());
      std::string if_match;
      if (r.if_match) {
        if_match = "If-Match: " + tags_[r.path];
        headers = curl_slist_append(headers, if_match.c_str());
      }
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
      body_.clear();
      etag_.clear();
      curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
      curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, header_line);
      curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &etag_);
      const CURLcode rc = curl_easy_perform(easy_);
      curl_slist_free_all(headers);
      if (rc != CURLE_OK) die("bare " + r.method + " " + r.url + ": " + curl_easy_strerror(rc));
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code != r.status) {
        if (++mismatches <= 3)
          first_mismatches_ += " " + r.method + " " + r.path + " " + std::to_string(code) +
                               " (recorded " + std::to_string(r.status) + ", answer " +
                               body_.substr(0, 200) + ");";
      }
      if (!etag_.empty()) tags_[r.path] = etag_;
    }
    return mismatches;
  }

  const std::string& first_mismatches() const { return first_mismatches_; }

 private:
  CURL* easy_;
  std::string first_mismatches_;
  std::string body_;
  std::string etag_;
  std::map<std::string, std::string> tags_;
};

// --- perf --------------------------------------------------------------------------------------

// Every timed run writes thousands of files (the server's, the proxy's log, the host's state);
// the kernel writes them out over the following seconds, and that would fall on whichever run
// comes next, always the other side's. Each timed run therefore starts with them written out.
void settle_writes() { ::sync(); }

class PerfRecord {
 public:
  PerfRecord(pid_t pid, const fs::path& out) {
    platform::SpawnOptions o;
    o.program = "perf";
    o.args = {"record", "-g", "-q", "-F", "499", "-p", std::to_string(pid), "-o", out.string()};
    o.stdout_mode = platform::Stdio::null();
    auto p = platform::spawn(o);
    if (!p) {
      std::fprintf(stderr, "perf: %s\n", p.error().message.c_str());
      return;
    }
    proc_ = std::move(*p);
    // perf attaches within a moment; give it that before the measured work starts.
    ::usleep(300'000);
  }
  ~PerfRecord() {
    if (!proc_) return;
    ::kill(proc_->pid, SIGINT);
    int status = 0;
    ::waitpid(proc_->pid, &status, 0);
  }

 private:
  std::optional<platform::SpawnedProcess> proc_;
};

// `perf stat` attached to a host for one run: its instructions, CPU time, context switches and
// page faults, figures that the load of a shared machine disturbs less than wall-clock time.
class PerfStat {
 public:
  PerfStat(pid_t pid, fs::path out) : out_(std::move(out)) {
    platform::SpawnOptions o;
    o.program = "perf";
    o.args = {"stat", "-x", ",", "-e", "instructions,task-clock,context-switches,page-faults",
              "-p", std::to_string(pid), "-o", out_.string()};
    o.stdout_mode = platform::Stdio::null();
    auto p = platform::spawn(o);
    if (!p) {
      std::fprintf(stderr, "perf stat: %s\n", p.error().message.c_str());
      return;
    }
    proc_ = std::move(*p);
    ::usleep(300'000);
  }
  // Stops counting; the counters by event name (task-clock in ms).
  std::map<std::string, double> finish() {
    std::map<std::string, double> out;
    if (!proc_) return out;
    ::kill(proc_->pid, SIGINT);
    int status = 0;
    ::waitpid(proc_->pid, &status, 0);
    proc_.reset();
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
      if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
        continue;
      out[f[2]] = std::stod(f[0]);
    }
    return out;
  }
  ~PerfStat() { (void)finish(); }

 private:
  fs::path out_;
  std::optional<platform::SpawnedProcess> proc_;
};

// --- One round ---------------------------------------------------------------------------------

struct Side {
  std::vector<double> host_ms, loop_ms, host_cpu_ms;
  std::vector<double> host_client_ms, host_server_ms, loop_client_ms, loop_server_ms;
  std::vector<double> host_head_ms, host_tail_ms, loop_head_ms, loop_tail_ms;
  std::vector<double> host_instructions, host_task_ms, host_switches, host_faults;  // with --perf-stat
  std::map<std::string, int> methods;  // of the host's run (round 0)
  std::map<int, int> statuses;
  size_t requests = 0, up_bytes = 0, down_bytes = 0;
  int mismatches = 0;       // replayed answers whose status differed
  std::string mismatch_examples;
  int count_mismatch = 0;   // rounds where the loop's logged exchanges differed from the host's
  std::string outcome;      // the host's public status after the run
  // Round 0: milliseconds from the request to the first progress line of each phase, in order.
  std::vector<std::pair<std::string, double>> phases;
};

struct ServerSetup {
  test_webdav::Kind kind;
  const char* name;
  const char* remote_mode;
};

void tally(Side& side, const std::vector<Exchange>& log, bool first) {
  if (!first) return;
  side.requests = log.size();
  for (const auto& e : log) {
    ++side.methods[e.method];
    ++side.statuses[e.status];
    side.up_bytes += e.req_bytes;
    side.down_bytes += e.res_bytes;
  }
}

bool same_requests(const std::vector<Exchange>& a, const std::vector<Exchange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].method != b[i].method || a[i].req_bytes != b[i].req_bytes ||
        a[i].status != b[i].status)
      return false;
  }
  return true;
}

struct Options {
  int rounds = 5;
  int warmup = 1;
  std::string only;
  std::optional<fs::path> perf_dir;
  bool perf_stat = false;
};

std::string status_of(const std::string& response) {
  const json j = json::parse(response);
  return j["result"].value("status", std::string("?"));
}

bool bench_server(const ServerSetup& setup, const Options& opt, const fs::path& a_agents) {
  test_files::TempDir dir("velt-bench-sync-hosts");
  // A folder of its own: the Apache script opens it to the server's workers.
  test_files::TempDir served("velt-bench-sync-dav");
  std::string why;
  auto server = test_webdav::Server::start(setup.kind, served.path(), &why);
  if (!server) {
    std::printf("%-8s cannot start (%s); nothing measured\n", setup.name, why.c_str());
    return true;
  }
  const fs::path log = dir.path() / "proxy.log";
  auto proxy_server = test_webdav::Server::start(test_webdav::Kind::kFaultProxy,
                                                 dir.path() / "proxy", &why, server->url("/"),
                                                 {"--log", log.string(), "--quiet"});
  if (!proxy_server) {
    std::printf("%-8s cannot start the proxy (%s); nothing measured\n", setup.name, why.c_str());
    return true;
  }
  Proxy proxy(std::move(proxy_server), log);
  std::mt19937_64 rng(42);
  Side a, b;

  for (int round = -opt.warmup; round < opt.rounds; ++round) {
    // Warm-up rounds are numbered below 0 and keep their figures apart, then drop them.
    const std::string r = round < 0 ? "w" + std::to_string(-round) : std::to_string(round);
    Side warm_a, warm_b;
    Side& side_a = round < 0 ? warm_a : a;
    Side& side_b = round < 0 ? warm_b : b;
    const fs::path root = dir.path() / ("round-" + r);
    for (const char* d : {"a/data", "a/home", "b/data", "b/home", "b/agents"})
      fs::create_directories(root / d);
    bench::HostOverPipes host_a(root / "a/data", root / "a/home",
                                {"QUOR_AGENT_AGENTS_DIR=" + a_agents.string()});
    bench::HostOverPipes host_b(root / "b/data", root / "b/home",
                                {"QUOR_AGENT_AGENTS_DIR=" + (root / "b/agents").string()});
    const std::string host_dir = "h" + r, bare_dir = "b" + r;
    json params = {{"endpoint", proxy.url()},     {"username", ""},
                   {"directory", host_dir},       {"deviceLabel", "A"},
                   {"remoteMode", setup.remote_mode}, {"backupPassword", kPassword},
                   {"automaticSync", false}};

    proxy.mark(r + "-configure");
    host_a.call("app.handshake", {{"protocolVersion", 11}});
    host_a.call_raw("configSync.configure", params);
    params["deviceLabel"] = "B";
    host_b.call("app.handshake", {{"protocolVersion", 11}});
    host_b.call_raw("configSync.configure", params);
    proxy.mark(r + "-configured");

    const std::string base = proxy.url();
    const std::string from = "/" + host_dir + "/", to = "/" + bare_dir + "/";
    // The configures' requests, untimed: the loop's directory then holds what the hosts' did.
    {
      auto configure_log = proxy.between(r + "-configure", r + "-configured");
      auto replays = BareLoop::prepare(configure_log, base, from, to, rng);
      BareLoop loop;
      (void)loop.run(replays);
    }

    BareLoop loop;  // one easy handle for both timed replays of the round
    auto host_run = [&](bench::HostOverPipes& host, Side& side, const std::string& name) {
      settle_writes();
      proxy.mark(r + "-" + name + "-host");
      std::optional<PerfRecord> perf;
      if (opt.perf_dir && round == 0) {
        fs::create_directories(*opt.perf_dir);
        perf.emplace(host.pid(), *opt.perf_dir / (std::string(setup.name) + "-" + name + ".data"));
      }
      std::optional<PerfStat> stat;
      if (opt.perf_stat) stat.emplace(host.pid(), dir.path() / ("stat-" + r + "-" + name));
      const double cpu0 = process_cpu_ms(host.pid());
      const auto t0 = Clock::now();
      if (round == 0) {
        host.on_other_line([&side, t0](const std::string& line) {
          if (line.find("\"configSync.progress\"") == std::string::npos) return;
          const std::string phase = json::parse(line)["params"].value("phase", std::string());
          if (side.phases.empty() || side.phases.back().first != phase)
            side.phases.emplace_back(phase, ms_since(t0));
        });
      }
      const std::string answer = host.call_raw("configSync.syncNow", json::object());
      const auto host_end = Clock::now();
      side.host_ms.push_back(ms_between(t0, host_end));
      host.on_other_line(nullptr);
      side.host_cpu_ms.push_back(process_cpu_ms(host.pid()) - cpu0);
      perf.reset();
      if (stat) {
        auto counters = stat->finish();
        side.host_instructions.push_back(counters["instructions"]);
        side.host_task_ms.push_back(counters["task-clock"]);
        side.host_switches.push_back(counters["context-switches"]);
        side.host_faults.push_back(counters["page-faults"]);
      }
      side.outcome = status_of(answer);
      proxy.mark(r + "-" + name + "-host-end");
      auto recorded = proxy.between(r + "-" + name + "-host", r + "-" + name + "-host-end");
      tally(side, recorded, round == 0);

      auto replays = BareLoop::prepare(recorded, base, from, to, rng);
      settle_writes();
      proxy.mark(r + "-" + name + "-loop");
      const auto t1 = Clock::now();
      side.mismatches += loop.run(replays);
      const auto loop_end = Clock::now();
      side.mismatch_examples = loop.first_mismatches();
      side.loop_ms.push_back(ms_between(t1, loop_end));
      proxy.mark(r + "-" + name + "-loop-end");
      const auto replayed = proxy.between(r + "-" + name + "-loop", r + "-" + name + "-loop-end");
      if (!same_requests(recorded, replayed)) ++side.count_mismatch;
      const TimeSplit host_split = split_of(recorded, monotonic_us(t0), monotonic_us(host_end));
      const TimeSplit loop_split = split_of(replayed, monotonic_us(t1), monotonic_us(loop_end));
      side.host_client_ms.push_back(host_split.client_ms);
      side.host_server_ms.push_back(host_split.server_ms);
      side.host_head_ms.push_back(host_split.head_ms);
      side.host_tail_ms.push_back(host_split.tail_ms);
      side.loop_client_ms.push_back(loop_split.client_ms);
      side.loop_server_ms.push_back(loop_split.server_ms);
      side.loop_head_ms.push_back(loop_split.head_ms);
      side.loop_tail_ms.push_back(loop_split.tail_ms);
    };
    host_run(host_a, side_a, "A");
    host_run(host_b, side_b, "B");
  }

  for (const auto& [device, side] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
    const double host = median(side->host_ms), bare = median(side->loop_ms);
    std::printf("%-8s %s first syncNow  host %8.1f ms (cpu %7.1f ms)  bare libcurl %8.1f ms  "
                "time %.2fx (target <= %.1f)  status %s\n",
                setup.name, device, host, median(side->host_cpu_ms), bare, host / bare, kTarget,
                side->outcome.c_str());
    std::string methods, statuses;
    for (const auto& [m, n] : side->methods) methods += " " + m + " " + std::to_string(n);
    for (const auto& [s, n] : side->statuses)
      statuses += " " + std::to_string(s) + "x" + std::to_string(n);
    std::printf("%-8s %s   %zu requests:%s; answers:%s; %.1f KiB up, %.1f KiB down\n", setup.name,
                device, side->requests, methods.c_str(), statuses.c_str(),
                double(side->up_bytes) / 1024, double(side->down_bytes) / 1024);
    if (!side->host_task_ms.empty()) {
      // Instructions are not counted where the machine does not expose the counter.
      const double instructions = median(side->host_instructions);
      const std::string counted =
          instructions > 0 ? std::to_string(int64_t(instructions / 1e6)) + " M instructions, "
                           : std::string();
      std::printf("%-8s %s   host perf stat: %stask-clock %.1f ms, %.0f context switches, "
                  "%.0f page faults (medians)\n",
                  setup.name, device, counted.c_str(), median(side->host_task_ms),
                  median(side->host_switches), median(side->host_faults));
    }
    std::printf(
        "%-8s %s   client before the first request host %.1f ms, loop %.1f ms; between answers "
        "and requests host %.0f ms, loop %.0f ms; after the last answer host %.1f ms, loop "
        "%.1f ms; request to answer (proxy and server) host %.0f ms, loop %.0f ms (medians)\n",
        setup.name, device, median(side->host_head_ms), median(side->loop_head_ms),
        median(side->host_client_ms), median(side->loop_client_ms), median(side->host_tail_ms),
        median(side->loop_tail_ms), median(side->host_server_ms), median(side->loop_server_ms));
    std::printf("%-8s %s   phases from (ms):", setup.name, device);
    for (const auto& [phase, at] : side->phases) std::printf(" %s %.0f", phase.c_str(), at);
    std::printf("\n%-8s %s   rounds:", setup.name, device);
    for (size_t i = 0; i < side->host_ms.size(); ++i)
      std::printf(" %.0f/%.0f", side->host_ms[i], side->loop_ms[i]);
    std::printf(" ms (host/loop)\n");
    if (side->mismatches > 0)
      std::printf("%-8s %s   WARNING: %d replayed answers differed in status from the host's:%s\n",
                  setup.name, device, side->mismatches, side->mismatch_examples.c_str());
    if (side->count_mismatch > 0)
      std::printf("%-8s %s   WARNING: in %d rounds the loop's requests differed from the host's\n",
                  setup.name, device, side->count_mismatch);
  }
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--warmup" && i + 1 < argc) {
      o.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--perf-stat") {
      o.perf_stat = true;
    } else if (a == "--perf" && i + 1 < argc) {
      o.perf_dir = fs::absolute(argv[++i]);
    } else {
      die("usage: bench_config_sync_hosts [--rounds N] [--warmup N] [--only nephele|apache] "
          "[--perf DIR] [--perf-stat]");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a pipe
  const Options opt = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test_files::TempDir agents("velt-bench-sync-agents");
  if (!bench::write_subagent_documents(agents.path() / "subagents", kSubagentBytes))
    die("write the subagents");
  const ServerSetup servers[] = {{test_webdav::Kind::kNephele, "Nephele", "strict"},
                                 {test_webdav::Kind::kApache, "Apache", "appendOnly"}};
  for (const auto& s : servers) {
    std::string lower = s.name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!opt.only.empty() && opt.only != lower) continue;
    bench_server(s, opt, agents.path());
  }
  return 0;
}
