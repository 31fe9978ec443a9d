// Search and the session list against the length of a user's history: the whole host over pipes
// on a data root of 100,000 messages (1,000 sessions) and one of 1,000,000 (10,000 sessions), 20
// to 120 words each, with "function" in most messages and "lanternfix" in about 1 of 3,000.
// Prints p50 and p90 of each request, and the p99 of `app.getVersion` and of
// `session.appendMessage` sent one after another while a search that matches nothing ("zq") runs.
//
// Targets at 1,000,000 messages: a search whose first page fills <= 20 ms p50; the first page of
// 100 sessions <= 5 ms; other requests <= 5 ms p99 while a search runs; at 100,000 messages no
// figure worse than the baseline's.
//
//   bench_search_history [--runs=N] [--only=100k|1m] [--given-up]
//   VELT_BENCH_BASELINE_HOST=<another build's velt-host-core>   measures it too, in the same run:
//   both hosts run side by side, each request going to one and then the other
//
// --given-up measures instead how long a rare-text search goes on after its request was given
// up: the testing host (this build's, and VELT_BENCH_BASELINE_TESTING_HOST=<another build's
// velt-host-core-testing> too when set) runs every request under a budget of kGivenUpBudgetMs;
// each search is timed from its send to its answer, and the rows give the search's full time
// (under no budget) and, under the budget, the time past the budget at which the answer came and
// how many answers were the time-out (-32030) rather than the late result.
//
// The data roots are generated once into the build folder (host-core/bench/data/) and reused while
// kGeneratorVersion and the sizes are unchanged; each host runs on a fresh copy, removed after.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/model.h"
#include "fail.h"
#include "host_over_pipes.h"
#include "timing.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "vocabulary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Bump when the generator changes what it writes: cached data roots of another version are
// generated anew.
constexpr int kGeneratorVersion = 1;
constexpr int kMessagesPerSession = 100;
constexpr int kTranscriptSessions = 20;  // the newest sessions get transcripts (session.get)
constexpr const char* kMidWord = "lanternfix";

struct Size {
  const char* name;
  int sessions;
};

std::string session_id(int s) { return "session-" + std::to_string(s); }

// Sessions are numbered oldest first; the newest has the highest number.
void generate(const fs::path& root, int sessions) {
  fs::create_directories(root);
  auto opened = db::model::Database::open(root / "tarn.sqlite");
  bench::check(opened, "open");
  db::model::Database db = std::move(*opened);
  std::mt19937 rng(100);
  std::vector<std::string> words = bench::vocabulary(rng, 1, 4);
  for (const char* w : {"the", "a", "to", "of", "and", "in", "is", "file", "test", "error", "then",
                        "with", "this", "that"})
    words.push_back(w);
  auto tx = db.conn.transaction();
  bench::check(tx, "begin");
  auto project = db.conn.prepare(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, ?2, 0, 0)");
  bench::check(project, "prepare project");
  for (int p = 0; p < 20; ++p) {
    bench::check(project->bind_all("/home/user/work/project-" + std::to_string(p),
                                   "project-" + std::to_string(p)),
                 "bind");
    bench::check(project->run(), "insert project");
    project->reset();
  }
  auto session = db.conn.prepare(
      "INSERT INTO sessions (id, title, project_id, last_seq, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto message = db.conn.prepare(
      "INSERT INTO messages (id, session_id, seq, role, text, created_at, streaming) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)");
  bench::check(session, "prepare session");
  bench::check(message, "prepare message");
  const int64_t t0 = 1767225600000;  // 2026-01-01
  for (int s = 0; s < sessions; ++s) {
    const std::string sid = session_id(s);
    const int64_t start = t0 + int64_t{s} * 3'600'000;
    const bool transcript = s >= sessions - kTranscriptSessions;
    const std::optional<int64_t> project_id =
        s % 3 == 0 ? std::optional<int64_t>() : std::optional<int64_t>(1 + s % 20);
    bench::check(session->bind_all(sid, "Session " + std::to_string(s) + " " +
                                            words[rng() % words.size()],
                                   project_id, int64_t{kMessagesPerSession}, start,
                                   start + int64_t{kMessagesPerSession} * 1000),
                 "bind");
    bench::check(session->run(), "insert session");
    session->reset();
    std::vector<transcripts::MessageRecord> records;
    for (int m = 0; m < kMessagesPerSession; ++m) {
      const std::string mid = sid + "-m" + std::to_string(m);
      const char* role = m % 5 == 4 ? "tool" : (m % 2 ? "assistant" : "user");
      std::string text;
      const int n = 20 + static_cast<int>(rng() % 101);
      for (int w = 0; w < n; ++w) {
        if (w) text += rng() % 12 == 0 ? ". " : " ";
        text += words[rng() % words.size()];
      }
      if (rng() % 10 < 6) text += " Then call the function again.";
      if (rng() % 3000 == 0) text += std::string(" The ") + kMidWord + " step failed.";
      const int64_t created = start + int64_t{m} * 1000;
      const bool tool = std::string_view(role) == "tool";
      bench::check(message->bind_all(mid, sid, int64_t{m + 1}, role,
                                     tool ? std::optional<std::string>()
                                          : std::optional<std::string>(text),
                                     created),
                   "bind");
      bench::check(message->run(), "insert message");
      message->reset();
      if (transcript) {
        transcripts::MessageRecord r;
        r.id = mid;
        r.role = role;
        r.blocks = Json::array({Json{{"type", "text"}, {"text", text}}});
        r.created_at = db::ms_to_ts(created);
        records.push_back(std::move(r));
      }
    }
    if (transcript) {
      bench::check(transcripts::write_transcript_with_compactions(root, sid, db::ms_to_ts(start),
                                                                  records, {}),
                   "write transcript");
    }
  }
  bench::check(tx->commit(), "commit");
  bench::check(db.conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
}

// The cached data root of this size, generated when missing or made by another generator.
fs::path cached_root(const fs::path& cache, const Size& size) {
  const fs::path root = cache / ("search-history-v" + std::to_string(kGeneratorVersion) + "-" +
                                 std::to_string(size.sessions));
  const fs::path done = root / "generated";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const auto g0 = Clock::now();
  generate(root, size.sessions);
  std::ofstream(done) << kGeneratorVersion << "\n";
  std::printf("generated %s (%d sessions) in %.1f s\n", size.name, size.sessions,
              std::chrono::duration<double>(Clock::now() - g0).count());
  return root;
}

struct Figure {
  double p50 = 0, p90 = 0, p99 = 0;
  size_t samples = 0;
};

Figure figure(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<size_t>(q * t.size()))]; };
  return {at(0.5), at(0.9), at(0.99), t.size()};
}

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

struct Request {
  std::string label;
  std::string method;
  Json params;
};

struct Row {
  std::string label;
  Figure fig;
};

// One host on its own copy of a data root; the copy is removed with it.
class Subject {
 public:
  Subject(const std::string& bin, const fs::path& cached,
          const std::vector<std::string>& extra_env = {}) {
    char tmpl[] = "/tmp/velt-bench-history-XXXXXX";
    work_ = ::mkdtemp(tmpl);
    const fs::path root = work_ / "root";
    fs::copy(cached, root, fs::copy_options::recursive);
    // The fresh copy (1.5 GB at 1M messages) is dirty in the page cache: written back by the
    // host's first checkpoint, it would stall every sync for seconds and be counted as the host's.
    ::sync();
    fs::create_directories(work_ / "home");
    host_ = std::make_unique<bench::HostOverPipes>(root, work_ / "home", extra_env, bin);
    host_->call("app.handshake", {{"protocolVersion", 11}});
  }
  ~Subject() {
    host_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  bench::HostOverPipes& host() { return *host_; }

 private:
  fs::path work_;
  std::unique_ptr<bench::HostOverPipes> host_;
};

std::vector<Request> requests(int sessions) {
  const std::string newest = session_id(sessions - 1);
  return {
      {"search.sessions \"function\"", "search.sessions", {{"query", "function"}}},
      {"search.sessions mid word", "search.sessions", {{"query", kMidWord}}},
      {"search.sessions \"th\"", "search.sessions", {{"query", "th"}}},
      {"search.sessions \"zq\" (no match)", "search.sessions", {{"query", "zq"}}},
      {"search.sessions \"e\"", "search.sessions", {{"query", "e"}}},
      {"search.query \"function\"", "search.query", {{"query", "function"}}},
      {"search.query mid word", "search.query", {{"query", kMidWord}}},
      {"search.query \"th\"", "search.query", {{"query", "th"}}},
      {"search.query \"zq\" (no match)", "search.query", {{"query", "zq"}}},
      {"search.query \"e\"", "search.query", {{"query", "e"}}},
      {"session.list (all)", "session.list", Json::object()},
      {"session.list limit 100", "session.list", {{"limit", 100}}},
      {"app.getVersion", "app.getVersion", Json::object()},
      {"session.get 50 messages", "session.get", {{"id", newest}, {"messageLimit", 50}}},
  };
}

// Each request `runs` times against the one subject or the two, which then take turns run by run
// (bench/timing.h), so that a machine whose speed drifts during the run weighs on both alike.
// One row list per subject; these rows have no p99 (too few runs to tell one).
std::vector<std::vector<Row>> measure_requests(const std::vector<Subject*>& subjects, int sessions,
                                               int runs) {
  std::vector<std::vector<Row>> rows(subjects.size());
  auto as_figure = [runs](const bench::Timing& t) {
    return Figure{t.p50, t.p90, std::nan(""), static_cast<size_t>(runs)};
  };
  for (const Request& r : requests(sessions)) {
    auto call = [&r](Subject* s) { return [&r, s] { s->host().call_raw(r.method, r.params); }; };
    if (subjects.size() == 1) {
      rows[0].push_back({r.label, as_figure(bench::time_ms(runs, call(subjects[0])))});
      continue;
    }
    const auto [a, b] = bench::time_pair_ms(runs, call(subjects[0]), call(subjects[1]));
    rows[0].push_back({r.label, as_figure(a)});
    rows[1].push_back({r.label, as_figure(b)});
  }
  return rows;
}

// Appends alone, then app.getVersion and appends while a search that scans everything runs.
std::vector<Row> measure_beside_searches(Subject& subject) {
  bench::HostOverPipes& host = subject.host();
  std::vector<Row> rows;
  // Other requests while a search that scans everything runs: each is sent after the previous
  // answer, for as long as the search is running; a few searches one after another.
  const std::string target = host.call("session.create", Json::object())["session"]["id"];
  int appended = 0;
  auto append_message = [&] {
    ++appended;
    Json msg = {{"id", "appended-" + std::to_string(appended)},
                {"role", "user"},
                {"content", "a message sent while a search runs"},
                {"createdAt", db::ms_to_ts(db::now_ms())}};
    const auto a = Clock::now();
    host.call_raw("session.appendMessage", {{"sessionId", target}, {"message", msg}});
    return ms_since(a);
  };
  // The same appends with no search running: what the figures during a search compare with (an
  // append syncs its transcript to the device, so a slow device shows here first).
  {
    std::vector<double> alone;
    for (int i = 0; i < 400; ++i) alone.push_back(append_message());
    rows.push_back({"session.appendMessage (no search)", figure(std::move(alone))});
  }
  for (const char* method : {"search.sessions", "search.query"}) {
    std::vector<double> version, append;
    bool searching = false;
    std::string head;
    host.on_other_line([&](const std::string& line) {
      if (line.starts_with(head)) searching = false;
    });
    auto get_version = [&] {
      const auto a = Clock::now();
      host.call_raw("app.getVersion", Json::object());
      version.push_back(ms_since(a));
    };
    auto append_one = [&] { append.push_back(append_message()); };
    // Rounds alternate which request goes first, so that each also meets a search that has
    // just started.
    for (int round = 0; round < 4 || (round < 12 && version.size() < 200); ++round) {
      head = bench::HostOverPipes::response_head(host.send(method, {{"query", "zq"}}));
      searching = true;
      while (searching) {
        round % 2 ? append_one() : get_version();
        if (!searching) break;
        round % 2 ? get_version() : append_one();
      }
    }
    host.on_other_line({});
    const std::string during = std::string(" during ") + method + " \"zq\"";
    rows.push_back({"app.getVersion" + during, figure(std::move(version))});
    if (!append.empty())
      rows.push_back({"session.appendMessage" + during, figure(std::move(append))});
  }
  return rows;
}

constexpr int kGivenUpBudgetMs = 100;

// Rare-text searches given up by their request (see the top): one row list per host.
std::vector<Row> measure_given_up(const std::string& bin, const fs::path& root, int runs) {
  const std::vector<Request> searches = {
      {"search.sessions \"zq\" (no match)", "search.sessions", {{"query", "zq"}}},
      {"search.sessions mid word", "search.sessions", {{"query", kMidWord}}},
      {"search.query \"zq\" (no match)", "search.query", {{"query", "zq"}}},
  };
  std::vector<Row> rows;
  {
    Subject whole(bin, root);
    for (const Request& r : searches) {
      std::vector<double> t;
      for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        whole.host().call_raw(r.method, r.params);
        t.push_back(ms_since(a));
      }
      rows.push_back({r.label + ", whole search", figure(std::move(t))});
    }
  }
  Subject given_up(bin, root, {"VELT_TEST_RPC_BUDGET_MS=" + std::to_string(kGivenUpBudgetMs)});
  for (const Request& r : searches) {
    std::vector<double> past;
    int timed_out = 0;
    for (int i = 0; i < runs; ++i) {
      const auto a = Clock::now();
      const std::string line = given_up.host().exchange(r.method, r.params);
      past.push_back(ms_since(a) - kGivenUpBudgetMs);
      if (line.find("\"HOST_RPC_TIMEOUT\"") != std::string::npos) ++timed_out;
    }
    std::printf("%s: %s answered the time-out %d of %d times\n", bin.c_str(), r.label.c_str(),
                timed_out, runs);
    rows.push_back({r.label + ", ms past a " + std::to_string(kGivenUpBudgetMs) + " ms budget",
                    figure(std::move(past))});
  }
  return rows;
}

// "p50 p90 p99 (n=…)", the p99 a dash where it was not measured.
std::string cells(const Figure& f) {
  char p99[16] = "       -";
  if (!std::isnan(f.p99)) std::snprintf(p99, sizeof p99, "%8.2f", f.p99);
  char out[96];
  std::snprintf(out, sizeof out, "%8.2f %8.2f %s (n=%zu)", f.p50, f.p90, p99, f.samples);
  return out;
}

void print(const std::string& title, const std::vector<Row>& after,
           const std::vector<Row>* before) {
  std::printf("\n%s\n", title.c_str());
  std::printf("%-48s %-27s   %s\n", "request (ms)", before ? "before p50 / p90 / p99" : "",
              "after p50 / p90 / p99");
  for (const Row& row : after) {
    std::string b;
    if (before) {
      for (const Row& old : *before) {
        if (old.label == row.label) b = cells(old.fig);
      }
    }
    std::printf("%-48s %-27s   %s\n", row.label.c_str(), b.c_str(), cells(row.fig).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  std::string only;
  bool given_up = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--runs=")) runs = std::max(1, std::atoi(a.c_str() + 7));
    if (a.starts_with("--only=")) only = a.substr(7);
    if (a == "--given-up") given_up = true;
  }
  const fs::path cache = fs::absolute(fs::path(argv[0])).parent_path() / "data";
  const char* baseline = std::getenv("VELT_BENCH_BASELINE_HOST");
  for (const Size& size : {Size{"100k", 1000}, Size{"1m", 10000}}) {
    if (!only.empty() && only != size.name) continue;
    const fs::path root = cached_root(cache, size);
    if (given_up) {
      if (std::string_view(VELT_TEST_HOST_BIN).empty()) bench::die("no testing host in this build");
      const char* old = std::getenv("VELT_BENCH_BASELINE_TESTING_HOST");
      const bool compare = old && *old;
      std::vector<Row> before;
      if (compare) before = measure_given_up(old, root, runs);
      print(std::string(size.name) + " messages (" + std::to_string(size.sessions) +
                " sessions), searches given up" + (compare ? ", before: " + std::string(old) : ""),
            measure_given_up(VELT_TEST_HOST_BIN, root, runs), compare ? &before : nullptr);
      continue;
    }
    const bool compare = baseline && *baseline;
    std::vector<std::unique_ptr<Subject>> subjects;
    if (compare) subjects.push_back(std::make_unique<Subject>(baseline, root));
    subjects.push_back(std::make_unique<Subject>(VELT_HOST_BIN, root));
    std::vector<Subject*> all;
    for (auto& s : subjects) all.push_back(s.get());
    std::vector<std::vector<Row>> rows = measure_requests(all, size.sessions, runs);
    for (size_t k = 0; k < subjects.size(); ++k) {
      std::vector<Row> beside = measure_beside_searches(*subjects[k]);
      rows[k].insert(rows[k].end(), beside.begin(), beside.end());
    }
    subjects.clear();
    print(std::string(size.name) + " messages (" + std::to_string(size.sessions) + " sessions)" +
              (compare ? ", before: " + std::string(baseline) : ""),
          rows.back(), compare ? &rows.front() : nullptr);
  }
  return 0;
}
