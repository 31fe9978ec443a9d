// Start-up on a damaged database against start-up on the intact one: a data root of 200 sessions
// with their transcripts and a database of about 100 MB (the message index and its search index
// make most of it), one leaf page of the `sessions` table zeroed.
//
// Both benchmarks time the whole opening of the application state, as the host's start runs it.
// The recovery counters: `rows_carried` (every table), `sessions_carried` (rows read from the
// damaged file), `sessions_from_transcripts` (rebuilt), `sessions_back` (listed afterwards, of
// 200) and `db_mb` (the intact file's size). The fixture is generated once per run in a
// temporary folder, which is removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/state.h"
#include "db/recovery.h"
#include "transcripts/files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 200;
constexpr int kMessagesPerSession = 125;
constexpr int kWordsPerMessage = 150;  // about 1 KB of text

struct Fixture {
  fs::path dir;
  fs::path intact;  // the data root as generated
  fs::path work;    // where each iteration opens its copy
  double db_mb = 0;
  double generate_s = 0;
  int64_t zeroed_page = 0;
  int page_size = 4096;
};

fs::path g_dir;  // removed at exit once made

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void generate(Fixture& f) {
  auto t0 = std::chrono::steady_clock::now();
  static const char* kWords[] = {"refactor", "the",   "parser",   "so",     "that",  "tests",
                                 "pass",     "again", "please",   "review", "change", "in",
                                 "module",   "query", "database", "schema", "index", "plan",
                                 "fix",      "bug",   "callback", "thread", "lock",  "buffer"};
  std::mt19937 rng(7);
  for (int s = 0; s < kSessions; ++s) {
    const std::string sid = "session-" + std::to_string(s);
    std::vector<transcripts::MessageRecord> messages;
    for (int m = 0; m < kMessagesPerSession; ++m) {
      std::string text;
      for (int w = 0; w < kWordsPerMessage; ++w) {
        if (w) text += ' ';
        text += kWords[rng() % std::size(kWords)];
        if (rng() % 7 == 0) text += std::to_string(rng() % 100000);
      }
      transcripts::MessageRecord r;
      r.id = sid + "-m" + std::to_string(m);
      r.role = m % 2 ? "assistant" : "user";
      r.blocks = nlohmann::json::array({nlohmann::json{{"type", "text"}, {"text", text}}});
      r.created_at = "2026-01-01T00:00:00.000Z";
      messages.push_back(std::move(r));
    }
    if (auto w = transcripts::write_transcript_with_compactions(
            f.intact, sid, "2026-01-01T00:00:00.000Z", messages, {});
        !w) {
      die("transcript: " + w.error().message);
    }
  }
  // The host builds every row and the whole index from the transcripts, as for a restored root.
  {
    auto st = state::AppState::open(f.intact);
    if (!st) die("open: " + st.error().message);
    if (auto s = st->db.conn.execute_batch(
            "UPDATE sessions SET title = 'Session ' || substr(id, 9);"
            "PRAGMA wal_checkpoint(TRUNCATE);");
        !s) {
      die("titles: " + s.error().message);
    }
  }
  f.db_mb = static_cast<double>(fs::file_size(f.intact / "tarn.sqlite")) / 1e6;
  f.generate_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // A leaf of the sessions table in its middle.
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.intact / "tarn.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat "
                     "WHERE name = 'sessions' AND pagetype = 'leaf' ORDER BY pageno",
                     -1, &st, nullptr);
  std::vector<int64_t> leaves;
  while (sqlite3_step(st) == SQLITE_ROW) {
    leaves.push_back(sqlite3_column_int64(st, 0));
    f.page_size = sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (leaves.empty()) die("no leaf page of sessions");
  f.zeroed_page = leaves[leaves.size() / 2];
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::random_device rd;
    f.dir = fs::temp_directory_path() / ("velt-bench-recovery-" + std::to_string(rd()));
    g_dir = f.dir;
    f.intact = f.dir / "intact";
    f.work = f.dir / "work";
    fs::create_directories(f.intact);
    generate(f);
    fs::copy(f.intact, f.work, fs::copy_options::recursive);
    return f;
  }();
  return f;
}

// Puts the intact database back in the work root, with the page zeroed when asked.
void reset_work(const Fixture& f, bool damaged) {
  for (const auto& e : fs::directory_iterator(f.work)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("tarn.sqlite")) fs::remove(e.path());
  }
  fs::copy_file(f.intact / "tarn.sqlite", f.work / "tarn.sqlite");
  if (!damaged) return;
  std::fstream file(f.work / "tarn.sqlite", std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((f.zeroed_page - 1) * f.page_size);
  const std::string zeros(static_cast<size_t>(f.page_size), '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

void BM_StartOnIntactDatabase(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    reset_work(f, false);
    state.ResumeTiming();
    auto st = state::AppState::open(f.work);
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(st->db.conn.handle());
    state.PauseTiming();
    st = fail_text("closed");  // closed outside the timing
    state.ResumeTiming();
  }
  state.counters["db_mb"] = f.db_mb;
  state.counters["generate_s"] = f.generate_s;
}
BENCHMARK(BM_StartOnIntactDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartRecoveringZeroedSessionsPage(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t rows = 0, carried = 0, rebuilt = 0, back = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_work(f, true);
    state.ResumeTiming();
    auto st = state::AppState::open(f.work);
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
    state.PauseTiming();
    const nlohmann::json& report = st->data_recovery["database"];
    if (!report.is_object()) {
      state.SkipWithError("no recovery happened");
      break;
    }
    rows = 0;
    for (const auto& [name, t] : report["tables"].items()) rows += t["carried"].get<int64_t>();
    carried = report["sessions"]["carried"].get<int64_t>();
    rebuilt = report["sessions"]["fromTranscripts"].get<int64_t>();
    back = st->db.conn.query_i64("SELECT COUNT(*) FROM sessions").value_or(-1);
    st = fail_text("closed");  // closed outside the timing
    state.ResumeTiming();
  }
  state.counters["rows_carried"] = static_cast<double>(rows);
  state.counters["sessions_carried"] = static_cast<double>(carried);
  state.counters["sessions_from_transcripts"] = static_cast<double>(rebuilt);
  state.counters["sessions_back"] = static_cast<double>(back);
  state.counters["db_mb"] = f.db_mb;
}
BENCHMARK(BM_StartRecoveringZeroedSessionsPage)->Unit(benchmark::kMillisecond)->Iterations(3);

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
