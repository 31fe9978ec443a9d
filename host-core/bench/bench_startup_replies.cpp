// The start-up pass over replies left streaming (sessions::recover_replies_at_startup) on a large
// data root: 10,000 sessions, each with a transcript of 100 messages and their index rows
// (1,000,000 messages), all final and written a day before the run.
//
// Figures:
//   * the first pass, which reads every transcript (nothing stored by an earlier pass);
//   * the steady state: the pass once an earlier one completed, with no reply to settle and
//     the file system's caches warm (target: at most 25 ms);
//   * the pass after one session was left with a streaming placeholder, which it settles;
//   * the pass after a run in which 100 sessions streamed a reply each, all final at its end;
//   * for comparison, the orphan sweep that start-up runs right before the pass, on the same
//     root (every transcript has its row).
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_startup_replies [--runs=N] [folder]
//   (runs: of the steady state, default 31; folder default: a fresh folder under /tmp, removed
//   afterwards; a given folder is emptied)
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database_parts.h"
#include "db/model.h"
#include "sessions/message_index.h"
#include "sessions/recovery.h"
#include "sessions/settle.h"
#include "sessions/startup.h"
#include "timestamps.h"
#include "timing.h"
#include "transcripts/files.h"
#include "vocabulary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::time_ms;
using bench::Timing;

constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 100;  // 1,000,000 in all
int g_runs = 31;

void print(const char* name, const Timing& t, const std::string& note = "") {
  std::printf("%-52s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms  %s\n", name, t.p50, t.p90,
              t.cpu_p50, note.c_str());
  std::fflush(stdout);
}

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

std::string session_id(int s) { return "session-" + std::to_string(s); }

transcripts::MessageRecord record(const std::string& sid, int m, std::string text, bool streaming) {
  transcripts::MessageRecord r;
  r.id = sid + "-m" + std::to_string(m);
  r.role = m % 2 ? "assistant" : "user";
  r.blocks = json::Value::array({json::Value{{"type", "text"}, {"text", std::move(text)}}});
  if (m % 2) r.meta = json::Value{{"status", streaming ? "streaming" : "complete"}};
  r.created_at = db::ms_to_ts(1'700'000'000'000 + m);
  return r;
}

// Sessions, transcripts and index rows; every transcript's times set a day back, as on a data
// root whose sessions were written in earlier runs.
void generate(db::model::Database& db) {
  std::mt19937 rng(42);
  const auto words = bench::vocabulary(rng, 2, 4);
  auto sentence = [&](int n) {
    std::string text;
    for (int w = 0; w < n; ++w) {
      if (w) text += ' ';
      text += words[rng() % words.size()];
    }
    return text;
  };
  const auto t0 = Clock::now();
  auto tx = db.conn.transaction();
  if (!tx) die("begin", tx.error());
  const std::string created = db::ms_to_ts(1'700'000'000'000);
  for (int s = 0; s < kSessions; ++s) {
    const std::string sid = session_id(s);
    auto n = db.conn.execute_cached(
        "INSERT INTO sessions (id, title, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "?4, ?4)",
        sid, "Session " + std::to_string(s), kMessagesPerSession, int64_t{1'700'000'000'000});
    if (!n) die("insert session", n.error());
    std::vector<transcripts::MessageRecord> records;
    records.reserve(kMessagesPerSession);
    for (int m = 0; m < kMessagesPerSession; ++m) {
      records.push_back(record(sid, m, sentence(6 + static_cast<int>(rng() % 20)), false));
      const auto& r = records.back();
      std::optional<std::string> text = sentence(1);  // index text; its words do not matter here
      if (auto st = sessions::insert_index_row(db.conn, sid, m + 1, std::nullopt, r, text); !st)
        die("insert message", st.error());
    }
    if (auto st =
            transcripts::write_transcript_with_compactions(db.root, sid, created, records, {});
        !st)
      die("write transcript", st.error());
  }
  if (auto st = tx->commit(); !st) die("commit", st.error());
  const struct timespec day_ago[2] = {{::time(nullptr) - 86'400, 0}, {::time(nullptr) - 86'400, 0}};
  for (int s = 0; s < kSessions; ++s) {
    auto path = transcripts::path_for(db.root, session_id(s), ".jsonl");
    if (!path || ::utimensat(AT_FDCWD, path->c_str(), day_ago, 0) != 0) {
      std::fprintf(stderr, "set times of %s failed\n", session_id(s).c_str());
      std::exit(1);
    }
  }
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(db.root / "sessions")) bytes += e.file_size();
  std::printf("generated %d sessions, %d messages, %.1f MB of transcripts in %.1f s\n", kSessions,
              kSessions * kMessagesPerSession, static_cast<double>(bytes) / 1e6,
              ms_since(t0) / 1e3);
  std::fflush(stdout);
}

sessions::StartupReplies pass(db::model::Database& db) {
  auto r = sessions::recover_replies_at_startup(db);
  if (!r) die("start-up pass", r.error());
  return *r;
}

void run(db::model::Database& db) {
  generate(db);

  auto a = Clock::now();
  auto first = pass(db);
  std::printf("%-52s %8.1f ms (settled %zu)\n", "first pass, every transcript read", ms_since(a),
              first.settled);
  std::fflush(stdout);

  size_t settled = 0;
  Timing steady = time_ms(g_runs, [&] { settled += pass(db).settled; });
  print("steady state, no reply to settle", steady,
        "(settled " + std::to_string(settled) + "; target <= 25 ms)");

  // One session left with a streaming placeholder by a host that was killed: the line and its
  // row, as an append writes them.
  const std::string sid = session_id(kSessions / 2);
  auto placeholder = record(sid, kMessagesPerSession + 1, "", true);
  if (auto st = sessions::append_record(db, sid, db::ms_to_ts(1'700'000'000'000), placeholder,
                                        std::nullopt, std::nullopt);
      !st)
    die("append placeholder", st.error());
  a = Clock::now();
  auto one = pass(db);
  std::printf("%-52s %8.1f ms (settled %zu)\n", "pass with one reply to settle", ms_since(a),
              one.settled);
  if (one.settled != 1) {
    std::fprintf(stderr, "the placeholder was not settled\n");
    std::exit(1);
  }

  // A run in which 100 sessions streamed a reply each, all of them final when it ended.
  for (int s = 0; s < 100; ++s) {
    const std::string id = session_id(s * (kSessions / 100));
    auto reply = record(id, kMessagesPerSession + 3, "", true);
    if (auto st = sessions::append_record(db, id, db::ms_to_ts(1'700'000'000'000), reply,
                                          std::nullopt, std::nullopt);
        !st)
      die("append placeholder", st.error());
    reply.blocks = json::Value::array({json::Value{{"type", "text"}, {"text", "done"}}});
    reply.meta = json::Value{{"status", "complete"}};
    if (auto st = sessions::finalize_indexed_reply(db, id, db::ms_to_ts(1'700'000'000'000), reply,
                                                   std::string("done"));
        !st)
      die("finalize reply", st.error());
  }
  a = Clock::now();
  auto after_run = pass(db);
  std::printf("%-52s %8.1f ms (settled %zu, looked at %zu sessions)\n",
              "pass after 100 sessions streamed, all final", ms_since(a), after_run.settled,
              after_run.examined);
  std::fflush(stdout);

  size_t restored = 0;
  Timing orphans = time_ms(31, [&] {
    auto r = sessions::recover_orphaned_sessions(db);
    if (!r) die("orphan sweep", r.error());
    restored += *r;
  });
  print("orphan sweep before the pass (for comparison)", orphans,
        "(restored " + std::to_string(restored) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) g_runs = std::max(1, std::atoi(arg.c_str() + 7));
  }
  return bench::run_database_parts(argc, argv, "bench_startup_replies", {"startup"},
                                   [](const std::string&, db::model::Database& db) { run(db); });
}
