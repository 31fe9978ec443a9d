// Session writes against the file operations they are built on, in the same run:
//   * sessions::append_message of 4 KiB user messages (row checks, transcript line, index row
//     and its full-text entry) against transcripts::append_message of the same records
//     (target: throughput ratio >= 0.8);
//   * sessions::save_inflight_message inside a request scope with its durable commit against
//     durability::write_checkpoint of the same bytes (target: ratio >= 0.8);
//   * a begin_turn + end_turn_settling pair (target: < 1 ms).
// The two sides of the append and of the in-flight part run in alternating blocks. The append
// part also times, as diagnostics (not targets), the former serial order (transcript fsync, then
// the index row), the index part alone, and the same appends with the full-text trigger dropped,
// each against its own baseline block.
// Prints p50 and p90 wall-clock per operation and the ratio of the p50s (baseline / ours); for
// the append also the means and their ratio (the throughput ratio).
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
#include <memory>
#include <string>
#include <vector>

#include "database_parts.h"
#include "db/model.h"
#include "db/sessions.h"
#include "db/wal_checkpointer.h"
#include "sessions/append.h"
#include "sessions/convert.h"
#include "sessions/inflight.h"
#include "sessions/message_index.h"
#include "sessions/turns.h"
#include "timestamps.h"
#include "transcripts/durability.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
  double p50 = 0, p90 = 0, mean = 0;
  double cpu_p50 = 0;  // this thread's CPU time (work on other threads, an fsync's wait, excluded)
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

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
  double sum = 0;
  for (double v : t) sum += v;
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 9 / 10], sum / t.size()};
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

// Times `a` and `b` in alternating blocks of `block` calls each until both ran `runs` times, so
// that load changing during the run falls on both alike. Blocks rather than single calls: an
// append's fsync also commits the file-system journal entries of whatever was written just
// before it, so strict alternation would bill each side for part of the other's writes.
std::pair<Timing, Timing> time_blocks_ms(int runs, int block, int warm,
                                         const std::function<void(int)>& a,
                                         const std::function<void(int)>& b) {
  for (int i = 0; i < warm; ++i) {
    a(-1 - i);
    b(-1 - i);
  }
  std::vector<double> t[2], cpu[2];
  int done[2] = {0, 0};
  while (done[0] < runs || done[1] < runs) {
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < block && done[k] < runs; ++j) {
        const double c = thread_cpu_ms();
        auto start = Clock::now();
        (k == 0 ? a : b)(done[k]);
        t[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu[k].push_back(thread_cpu_ms() - c);
        ++done[k];
      }
    }
  }
  Timing out[2];
  for (int k = 0; k < 2; ++k) {
    double sum = 0;
    for (double v : t[k]) sum += v;
    std::sort(t[k].begin(), t[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    out[k] = {t[k][t[k].size() / 2], t[k][t[k].size() * 9 / 10], sum / t[k].size(),
              cpu[k][cpu[k].size() / 2]};
  }
  return {out[0], out[1]};
}

// As the host runs: the log's checkpoints on a thread of their own (stopped when the returned
// owner ends, before the database closes).
std::unique_ptr<db::WalCheckpointer> checkpoint_in_background(db::model::Database& db) {
  auto started = db::WalCheckpointer::start(db.conn);
  if (!started) die("background checkpoints", started.error());
  return std::move(*started);
}

// The index part of an append on its own: the next sequence number, the row (with its full-text
// entry) and the commit, in one transaction.
void index_and_commit(db::model::Database& db, const std::string& session,
                      const sessions::RecordAndText& converted) {
  auto tx = db.conn.transaction();
  if (!tx) die("begin", tx.error());
  auto seq = db::sessions::take_next_seq(db.conn, session, db::now_ms());
  if (!seq) die("seq", seq.error());
  if (!*seq) die("seq", err("no session row"));
  if (auto s = sessions::insert_index_row(db.conn, session, **seq, std::nullopt, converted.record,
                                          converted.index_text);
      !s)
    die("index row", s.error());
  if (auto s = tx->commit(); !s) die("commit", s.error());
}

void bench_append(db::model::Database& db, int runs) {
  auto ckpt = checkpoint_in_background(db);
  add_session(db, "ours");
  add_session(db, "serial");
  // Baseline: the transcript append alone, same records, another file.
  auto baseline = [&](const std::string& session, const std::string& prefix) {
    return [&db, session, prefix](int i) {
      auto rec = sessions::ui_to_record(user_message(prefix + std::to_string(i), i)).record;
      if (auto s = transcripts::append_message(db.root, session, "2026-01-01T00:00:00.000Z", rec);
          !s)
        die("transcript append", s.error());
    };
  };
  auto appending = [&](const std::string& session, const std::string& prefix) {
    return [&db, session, prefix](int i) {
      if (auto s = sessions::append_message(
              db, session, user_message(prefix + std::to_string(i), i), std::nullopt);
          !s) {
        die("append_message", s.error());
      }
    };
  };
  const auto [base, ours] =
      time_blocks_ms(runs, 20, 20, baseline("base", "b"), appending("ours", "o"));
  // Diagnostic: the former order, the transcript line made durable first and the index row
  // written after it, to show what overlapping the two saves.
  const auto [base2, serial] = time_blocks_ms(runs, 20, 20, baseline("base2", "c"), [&](int i) {
    auto converted = sessions::ui_to_record(user_message("s" + std::to_string(i), i));
    if (auto s = transcripts::append_message(db.root, "serial", "2026-01-01T00:00:00.000Z",
                                             converted.record);
        !s)
      die("transcript append", s.error());
    index_and_commit(db, "serial", converted);
  });
  // Diagnostic: the index part alone (sequence number, row, full-text entry, commit), no
  // transcript line. The append overlaps this with the line's device write; set beside the
  // baseline it shows how much of the append's cost the overlap could hide if the two never
  // ran long at different times (full-text merges make the index part's tail).
  add_session(db, "indexonly");
  const auto [base_index,
              index_only] = time_blocks_ms(runs, 20, 20, baseline("base4", "e"), [&](int i) {
    index_and_commit(db, "indexonly",
                     sessions::ui_to_record(user_message("x" + std::to_string(i), i)));
  });
  // Diagnostic: the same appends without the full-text entry (insert trigger dropped), to show
  // how much of the cost is the trigram index of 4 KiB of text.
  add_session(db, "nofts");
  if (auto s = db.conn.execute_batch("DROP TRIGGER messages_ai;"); !s)
    die("drop trigger", s.error());
  const auto [base_plain, plain] =
      time_blocks_ms(runs, 20, 20, baseline("base3", "d"), appending("nofts", "n"));
  auto mean = [](const Timing& t) {
    return "mean " + std::to_string(t.mean) + " ms  cpu p50 " + std::to_string(t.cpu_p50) + " ms";
  };
  print("transcripts::append_message, 4 KiB (baseline)", base, mean(base));
  print("sessions::append_message, 4 KiB", ours, mean(ours));
  ratio("  append ratio (p50)", base, ours, 0.8);
  std::printf("%-52s %.3f\n", "  append ratio (mean, i.e. throughput)", base.mean / ours.mean);
  print("baseline, second block", base2, mean(base2));
  print("  former order, fsync then index row (diagnostic)", serial, mean(serial));
  print("baseline, third block", base_index, mean(base_index));
  print("  index part alone, no transcript (diagnostic)", index_only, mean(index_only));
  std::printf("%-52s %.3f\n", "  baseline mean / index part mean",
              base_index.mean / index_only.mean);
  print("baseline, fourth block", base_plain, mean(base_plain));
  print("  without the full-text entry (diagnostic)", plain, mean(plain));
  const auto ckpts = ckpt->stats();
  std::printf("%-52s %llu in the background, %llu on the committing thread, %llu failed\n",
              "  WAL checkpoints", static_cast<unsigned long long>(ckpts.background),
              static_cast<unsigned long long>(ckpts.inline_),
              static_cast<unsigned long long>(ckpts.failed));
}

void bench_inflight(db::model::Database& db, int runs) {
  auto ckpt = checkpoint_in_background(db);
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
  // In alternating blocks, as the appends: load that changes during the run falls on both.
  const auto [base, ours] = time_blocks_ms(
      runs, 20, 20,
      [&](int) {
        const uint64_t seq = transcripts::durability::decision_order::take_next();
        if (auto s = transcripts::durability::write_checkpoint(base_path, *bytes, seq); !s)
          die("write_checkpoint", s.error());
      },
      [&](int) {
        auto [saved, committed] = transcripts::durability::serving([&] {
          return sessions::save_inflight_message(db, "live", std::string("turn"), reply);
        });
        if (!saved) die("save_inflight_message", saved.error());
        if (!committed) die("commit", committed.error());
      });
  auto cpu = [](const Timing& t) { return "cpu p50 " + std::to_string(t.cpu_p50) + " ms"; };
  print("durability::write_checkpoint (baseline)", base, cpu(base));
  print("save_inflight_message + request commit", ours, cpu(ours));
  ratio("  in-flight ratio", base, ours, 0.8);
}

void bench_turns(db::model::Database& db, int runs) {
  auto ckpt = checkpoint_in_background(db);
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
