// Session writes against the file operations they are built on, in the same run:
//   * sessions::append_message of 4 KiB user messages (row checks, transcript line, index row
//     and its full-text entry) against transcripts::append_message of the same records
//     (target: throughput ratio >= 0.8);
//   * sessions::save_inflight_message inside a request scope with its durable commit against
//     durability::write_checkpoint of the same bytes (target: ratio >= 0.8);
//   * a begin_turn + end_turn_settling pair (target: < 1 ms).
// The append part also times the same appends with the full-text trigger dropped, to show what
// the index costs (a diagnostic, not a target).
// Prints p50 and p90 wall-clock per operation and the ratio of the p50s (baseline / ours).
//
//   bench_session_writes [--only=append|inflight|turns] [--runs=N] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database_parts.h"
#include "db/model.h"
#include "sessions/append.h"
#include "sessions/convert.h"
#include "sessions/inflight.h"
#include "sessions/turns.h"
#include "timestamps.h"
#include "transcripts/durability.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
  double p50 = 0, p90 = 0;
};

// Runs fn(i) for i in [0, runs) after `warm` unmeasured calls; times each call.
Timing time_ms(int runs, int warm, const std::function<void(int)>& fn) {
  for (int i = 0; i < warm; ++i) fn(-1 - i);
  std::vector<double> t;
  t.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    fn(i);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 9 / 10]};
}

void print(const char* name, const Timing& t, const std::string& note = "") {
  std::printf("%-52s p50 %8.4f ms  p90 %8.4f ms  %s\n", name, t.p50, t.p90, note.c_str());
}

void ratio(const char* name, const Timing& baseline, const Timing& ours, double target) {
  const double r = baseline.p50 / ours.p50;
  std::printf("%-52s %.3f (target >= %.2f) %s\n", name, r, target, r >= target ? "ok" : "MISSED");
}

using bench::die;

// About 4 KiB of words, different for each n so the full-text index sees real text.
std::string text_4k(int n) {
  static const char* words[] = {"alpha", "bravo",    "charlie", "delta",  "echo",   "foxtrot",
                                "golf",  "hotel",    "india",   "juliet", "kilo",   "lima",
                                "mike",  "november", "oscar",   "papa",   "quebec", "romeo"};
  std::string out;
  unsigned x = 2654435761u * static_cast<unsigned>(n + 7);
  while (out.size() < 4096) {
    x = x * 1103515245u + 12345u;
    out += words[(x >> 8) % 18];
    out += ' ';
  }
  out.resize(4096);
  return out;
}

sessions::UiMessage user_message(const std::string& id, int n) {
  sessions::UiMessage m;
  m.id = id;
  m.role = "user";
  m.content = text_4k(n);
  m.created_at = db::ms_to_ts(db::now_ms());
  return m;
}

void add_session(db::model::Database& db, const std::string& id) {
  auto n = db.conn.execute(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", id);
  if (!n) die("session", n.error());
}

void bench_append(db::model::Database& db, int runs) {
  add_session(db, "ours");
  // Baseline: the transcript append alone, same records, another file.
  const Timing base = time_ms(runs, 20, [&](int i) {
    auto rec = sessions::ui_to_record(user_message("b" + std::to_string(i), i)).record;
    if (auto s = transcripts::append_message(db.root, "base", "2026-01-01T00:00:00.000Z", rec); !s)
      die("transcript append", s.error());
  });
  const Timing ours = time_ms(runs, 20, [&](int i) {
    if (auto s = sessions::append_message(db, "ours", user_message("o" + std::to_string(i), i),
                                          std::nullopt);
        !s) {
      die("append_message", s.error());
    }
  });
  // Diagnostic: the same appends without the full-text entry (insert trigger dropped), to show
  // how much of the gap is the trigram index of 4 KiB of text.
  add_session(db, "nofts");
  if (auto s = db.conn.execute_batch("DROP TRIGGER messages_ai;"); !s)
    die("drop trigger", s.error());
  const Timing plain = time_ms(runs, 20, [&](int i) {
    if (auto s = sessions::append_message(db, "nofts", user_message("n" + std::to_string(i), i),
                                          std::nullopt);
        !s) {
      die("append_message", s.error());
    }
  });
  print("transcripts::append_message, 4 KiB (baseline)", base);
  print("sessions::append_message, 4 KiB", ours);
  print("  the same without the full-text entry (diagnostic)", plain);
  ratio("  append ratio", base, ours, 0.8);
}

void bench_inflight(db::model::Database& db, int runs) {
  add_session(db, "live");
  sessions::UiMessage reply = user_message("reply", 1);
  reply.role = "assistant";
  reply.status = "streaming";
  // Baseline: the durable write of the same checkpoint bytes, straight on this thread.
  transcripts::InflightRecord rec{1, "live", std::string("turn"), db::ms_to_ts(db::now_ms()),
                                  sessions::ui_to_record(reply).record};
  auto bytes = transcripts::to_json_text(rec);
  if (!bytes) die("serialise", bytes.error());
  const fs::path base_path = db.root / "sessions" / "base.inflight.json";
  fs::create_directories(base_path.parent_path());
  const Timing base = time_ms(runs, 20, [&](int) {
    const uint64_t seq = transcripts::durability::decision_order::take_next();
    if (auto s = transcripts::durability::write_checkpoint(base_path, *bytes, seq); !s)
      die("write_checkpoint", s.error());
  });
  const Timing ours = time_ms(runs, 20, [&](int) {
    auto [saved, committed] = transcripts::durability::serving(
        [&] { return sessions::save_inflight_message(db, "live", std::string("turn"), reply); });
    if (!saved) die("save_inflight_message", saved.error());
    if (!committed) die("commit", committed.error());
  });
  print("durability::write_checkpoint (baseline)", base);
  print("save_inflight_message + request commit", ours);
  ratio("  in-flight ratio", base, ours, 0.8);
}

void bench_turns(db::model::Database& db, int runs) {
  add_session(db, "turns");
  const Timing pair = time_ms(runs, 20, [&](int) {
    auto turn = sessions::begin_turn(db, "turns", std::string("prov"), std::string("model"));
    if (!turn) die("begin_turn", turn.error());
    auto ended = sessions::end_turn_settling(
        db, *turn, "completed", std::nullopt,
        nlohmann::json{{"inputTokens", 10}, {"outputTokens", 20}}, true, false);
    if (!ended) die("end_turn_settling", ended.error());
  });
  print("begin_turn + end_turn_settling", pair,
        pair.p50 < 1.0 ? "(target < 1 ms: ok)" : "(target < 1 ms: MISSED)");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--runs=", 0) == 0) runs = std::max(10, std::atoi(argv[i] + 7));
  }
  return bench::run_database_parts(argc, argv, "velt-bench-session-writes",
                                   {"append", "inflight", "turns"},
                                   [&](const std::string& part, db::model::Database& db) {
                                     if (part == "append") bench_append(db, runs);
                                     if (part == "inflight") bench_inflight(db, runs);
                                     if (part == "turns") bench_turns(db, runs);
                                   });
}
