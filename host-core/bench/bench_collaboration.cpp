// Figures of the session usage and collaboration reads: the token-usage history over a year of
// day buckets (100,000 completed turns, 5 operations each; target < 250 ms), recording usage
// into a turn that already holds 100 operations (target < 1 ms) and the collaboration list over
// 100 agent sessions with links and messages (target < 20 ms). The history is also timed without
// the database's memory map, as a diagnostic.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "db/model.h"
#include "sessions/collaboration/projections.h"
#include "sessions/usage_accounting.h"
#include "sessions/usage_history.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  db::model::Database db;
  Fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("velt-bench-collab-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    db = std::move(*db::model::Database::open(dir / "tarn.sqlite"));
  }
  ~Fixture() {
    db.conn.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

nlohmann::json op(int i, int64_t total) {
  return {{"operationId", "op-" + std::to_string(i)},
          {"inputTokens", total / 2},
          {"outputTokens", total / 2},
          {"totalTokens", total},
          {"cacheReadTokens", 3},
          {"costStatus", "reported"},
          {"cost",
           {{"input", 0.01},
            {"output", 0.02},
            {"cacheRead", 0.0},
            {"cacheWrite", 0.0},
            {"total", 0.03}}}};
}

nlohmann::json doc(int n) {
  nlohmann::json ops = nlohmann::json::array();
  for (int i = 0; i < n; ++i) ops.push_back(op(i, 100));
  return sessions::usage::merge_usage(nlohmann::json::object(), {{"operations", ops}});
}

// A year of completed turns, written once and shared by the history benchmarks; checkpointed
// into the main file as a database at rest would be.
struct HistoryFixture {
  static constexpr int64_t kEnd = 1733184000000, kSpan = 365LL * 86400000;
  Fixture f;
  HistoryFixture() {
    setenv("TZ", "Europe/Berlin", 1);
    (void)f.db.conn.execute_batch(
        "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 1, 1)");
    const std::string usage = doc(5).dump();
    (void)f.db.conn.execute_batch("BEGIN");
    for (int i = 0; i < 100000; ++i) {
      int64_t at = kEnd - kSpan + kSpan / 100000 * i;
      (void)f.db.conn.execute(
          "INSERT INTO turns (id, session_id, status, input_tokens, output_tokens, usage_json, "
          "started_at, ended_at) VALUES (?1,'s','completed',50,50,?2,?3,?3)",
          "t" + std::to_string(i), usage, at);
    }
    (void)f.db.conn.execute_batch("COMMIT");
    (void)f.db.conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  static HistoryFixture& get() {
    static HistoryFixture fixture;
    return fixture;
  }
};

// The first call after start-up faults the mapped pages in; the warm-up keeps that out of the
// figure, which is the cost of the query repeated (the view redrawn, another range chosen).
void BM_TokenUsageHistoryYear(benchmark::State& state) {
  auto& h = HistoryFixture::get();
  for (auto _ : state) {
    auto r = sessions::get_token_usage_history(h.f.db, HistoryFixture::kEnd - HistoryFixture::kSpan,
                                               HistoryFixture::kEnd, "day");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TokenUsageHistoryYear)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

// Diagnostic, not a target: the same query on a second connection to the same file with the
// memory map turned off, so every page is copied in through pread.
void BM_TokenUsageHistoryYearWithoutMap(benchmark::State& state) {
  auto& h = HistoryFixture::get();
  auto plain = db::model::Database::open(h.f.dir / "tarn.sqlite");
  if (!plain) {
    state.SkipWithError("open a second connection");
    return;
  }
  (void)plain->conn.execute_batch("PRAGMA mmap_size = 0;");
  for (auto _ : state) {
    auto r = sessions::get_token_usage_history(*plain, HistoryFixture::kEnd - HistoryFixture::kSpan,
                                               HistoryFixture::kEnd, "day");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TokenUsageHistoryYearWithoutMap)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

void BM_RecordUsageInto100Operations(benchmark::State& state) {
  Fixture f;
  (void)f.db.conn.execute_batch(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 1, 1);"
      "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t','s','running',1)");
  (void)sessions::usage::record_usage(f.db, "s", "t", doc(100));
  int64_t total = 100;
  for (auto _ : state) {
    // A repeated report of one operation with a larger total: the merge walks all 100.
    auto r = sessions::usage::record_usage(f.db, "s", "t", op(42, ++total));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordUsageInto100Operations)->Unit(benchmark::kMicrosecond);

void BM_CollaborationList100(benchmark::State& state) {
  Fixture f;
  (void)f.db.conn.execute_batch("BEGIN");
  for (int i = 0; i < 100; ++i) {
    std::string id = "s" + std::to_string(i);
    (void)f.db.conn.execute(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?1, ?2, ?2)", id,
        int64_t{1000 + i});
    (void)f.db.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, 'completed', 1)",
        "t" + id, id);
    if (i > 0) {
      (void)f.db.conn.execute("INSERT INTO session_collaboration_links VALUES (?1, ?2, 'plug', ?3)",
                              id, "s" + std::to_string(i / 10), int64_t{i});
      (void)f.db.conn.execute(
          "INSERT INTO session_collaboration_messages (id,plugin_id,source_session_id,"
          "source_title,target_session_id,target_title,kind,content,status,idempotency_key,"
          "remaining_hops,permission_ceiling,created_at,updated_at) VALUES (?1,'plug',?2,'x',?3,"
          "'y','task','hello','completed',?1,8,'ask',?4,?4)",
          "m" + id, "s" + std::to_string(i / 10), id, int64_t{i});
    }
  }
  (void)f.db.conn.execute_batch("COMMIT");
  for (auto _ : state) {
    auto r = session_collaboration::projections::list(f.db);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollaborationList100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
