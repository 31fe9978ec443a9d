// Opening the database (pragmas, version check, boot maintenance, collaboration settlement) on a
// large data root: 10,000 sessions and 1,000,000 messages, generated here on first use.
//
// The first open after generation also settles in-flight work and trims the retention tables;
// it is reported as the counter `first_open_ms`. The timed loop measures the steady-state open
// that every later start of the host pays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "db/model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 100;  // 1,000,000 in all

struct Fixture {
  fs::path dir;
  fs::path db_path;
  double first_open_ms = 0;
  double generate_s = 0;
};

bool check(const Status& s, const char* what) {
  if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
  return static_cast<bool>(s);
}

template <class T>
bool check(const Result<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
  return static_cast<bool>(r);
}

bool generate(Fixture& f) {
  auto t0 = std::chrono::steady_clock::now();
  auto db = db::model::Database::open(f.db_path);
  if (!check(db, "create")) return false;
  auto& conn = db->conn;
  auto tx = conn.transaction();
  if (!check(tx, "begin")) return false;
  static const char* kWords[] = {"refactor", "the",   "parser", "so",       "that",
                                 "tests",    "pass",  "again",  "please",   "review",
                                 "changes",  "in",    "module", "database", "schema",
                                 "index",    "query", "plan",   "fix",      "bug"};
  std::mt19937 rng(42);
  auto sentence = [&]() {
    std::string s;
    for (int w = 0; w < 8; ++w) {
      if (w) s += ' ';
      s += kWords[rng() % 20];
    }
    return s;
  };
  const int64_t base = 1'700'000'000'000;
  for (int s = 0; s < kSessions; ++s) {
    std::string sid = "session-" + std::to_string(s);
    if (!check(conn.execute_cached("INSERT INTO sessions (id, title, last_seq, created_at, "
                                   "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                                   sid, "Session " + std::to_string(s), kMessagesPerSession,
                                   base + s * 1000),
               "session"))
      return false;
    std::string tid = "turn-" + std::to_string(s);
    // One session in a hundred was left with a running turn by the "previous run".
    if (!check(
            conn.execute_cached("INSERT INTO turns (id, session_id, status, started_at) VALUES "
                                "(?1, ?2, ?3, ?4)",
                                tid, sid, s % 100 == 0 ? "running" : "completed", base + s * 1000),
            "turn"))
      return false;
    for (int m = 0; m < kMessagesPerSession; ++m) {
      if (!check(conn.execute_cached(
                     "INSERT INTO messages (id, session_id, turn_id, seq, role, text, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     sid + "-m" + std::to_string(m), sid, tid, m + 1, m % 2 ? "assistant" : "user",
                     sentence(), base + s * 1000 + m),
                 "message"))
        return false;
    }
  }
  // Retention work for the first open: old audit rows, many task runs, many notifications.
  for (int i = 0; i < 20'000; ++i) {
    if (!check(conn.execute_cached("INSERT INTO audit_log (ts, kind, payload_json) VALUES (?1, "
                                   "'tool_execute', '{}')",
                                   int64_t{base - 200LL * 86'400'000 + i * 1000LL}),
               "audit"))
      return false;
  }
  for (int t = 0; t < 20; ++t) {
    std::string task = "task-" + std::to_string(t);
    if (!check(conn.execute_cached("INSERT INTO scheduled_tasks (id, title, prompt, created_at, "
                                   "updated_at) VALUES (?1, 't', 'p', 1, 1)",
                                   task),
               "task"))
      return false;
    for (int r = 0; r < 300; ++r) {
      if (!check(conn.execute_cached("INSERT INTO task_runs (id, task_id, status, started_at) "
                                     "VALUES (?1, ?2, 'completed', ?3)",
                                     task + "-run-" + std::to_string(r), task, int64_t{r}),
                 "run"))
        return false;
    }
  }
  for (int n = 0; n < 1000; ++n) {
    if (!check(conn.execute_cached(
                   "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, "
                   "created_at) VALUES (?1, 'task.completed', ?2, 't', ?3, ?4)",
                   "n-" + std::to_string(n), "session-" + std::to_string(n),
                   "turn-" + std::to_string(n), int64_t{base + n}),
               "notification"))
      return false;
  }
  if (!check(tx->commit(), "commit")) return false;
  f.generate_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

fs::path g_dir;  // removed at exit once made

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::random_device rd;
    f.dir = fs::temp_directory_path() / ("velt-bench-db-" + std::to_string(rd()));
    fs::create_directories(f.dir);
    g_dir = f.dir;
    f.db_path = f.dir / "tarn.sqlite";
    if (!generate(f)) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    {
      auto db = db::model::Database::open(f.db_path);
      if (!check(db, "first open")) std::abort();
    }
    f.first_open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return f;
  }();
  return f;
}

void BM_OpenWithBootMaintenance(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto db = db::model::Database::open(f.db_path);
    if (!db) {
      state.SkipWithError(db.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(db->conn.handle());
  }
  state.counters["first_open_ms"] = f.first_open_ms;
  state.counters["generate_s"] = f.generate_s;
}
BENCHMARK(BM_OpenWithBootMaintenance)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Cleanup cleanup;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
