// Whole-list writes of a long session against the file and index work they are built on, in the
// same run, on a session of 10,000 messages:
//   * sessions::rewrite_transcript of the unchanged list (dropped-root check, provenance check,
//     compaction filter, transcript rewrite, index rebuild) against
//     transcripts::write_transcript_with_compactions of the same records plus 10,000 index
//     inserts in one transaction (target: within 1.5x, i.e. ratio baseline / ours >= 0.67);
//   * sessions::fork_session_through of the whole session (reported, no target).
// A rewrite keeps the index rows of messages that did not change and only renumbers them; the
// run also times a list whose every text changed, where nothing can be kept (a diagnostic).
// Prints p50 and p90 wall-clock and the p50 of thread CPU time per operation.
//
//   bench_session_history [--only=rewrite] [--runs=N] [--messages=N] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database_parts.h"
#include "db/messages.h"
#include "sessions/convert.h"
#include "sessions/fork.h"
#include "sessions/message_index.h"
#include "sessions/rewrite.h"
#include "timestamps.h"
#include "timing.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace {

using bench::die;

// A few hundred bytes of words, different for each n so the full-text index sees real text.
std::string words(int n) {
  static const char* w[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                            "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
  std::string out;
  unsigned x = 2654435761u * static_cast<unsigned>(n + 3);
  for (int i = 0; i < 48; ++i) {
    x = x * 1103515245u + 12345u;
    out += w[(x >> 8) % 14];
    out += ' ';
  }
  return out;
}

std::vector<sessions::UiMessage> conversation(const std::string& prefix, int count) {
  std::vector<sessions::UiMessage> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    sessions::UiMessage m;
    m.id = prefix + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = words(i);
    m.created_at = db::ms_to_ts(1767225600000 + i);
    out.push_back(std::move(m));
  }
  return out;
}

void add_session(db::model::Database& db, const std::string& id) {
  auto n = db.conn.execute(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", id);
  if (!n) die("session", n.error());
}

// The baseline's work: the transcript written whole, then every index row in one transaction.
void write_and_index(db::model::Database& db, const std::string& id,
                     const sessions::RecordsAndTexts& converted) {
  if (auto s = transcripts::write_transcript_with_compactions(db.root, id, db::ms_to_ts(1),
                                                              converted.records, {});
      !s) {
    die("write transcript", s.error());
  }
  auto tx = db.conn.transaction();
  if (!tx) die("begin", tx.error());
  for (size_t i = 0; i < converted.records.size(); ++i) {
    if (auto s = sessions::insert_index_row(db.conn, id, static_cast<int64_t>(i), std::nullopt,
                                            converted.records[i], converted.texts[i]);
        !s) {
      die("insert", s.error());
    }
  }
  if (auto s = tx->commit(); !s) die("commit", s.error());
}

void print(const char* name, const bench::Timing& t) {
  std::printf("%-58s p50 %9.2f ms  p90 %9.2f ms  cpu p50 %9.2f ms\n", name, t.p50, t.p90,
              t.cpu_p50);
}

void bench_rewrite(db::model::Database& db, int runs, int count) {
  add_session(db, "base");
  add_session(db, "s");
  const auto base_messages = conversation("b", count);
  const auto messages = conversation("m", count);
  const auto base_converted = sessions::records_and_texts(base_messages);
  write_and_index(db, "s", sessions::records_and_texts(messages));
  if (auto s = db.conn.execute("UPDATE sessions SET last_seq = ?1 WHERE id = 's'", count); !s)
    die("last_seq", s.error());

  // The baseline needs its rows gone before each run; the delete is not timed.
  std::vector<double> wall, cpu;
  bench::Timing base;
  {
    auto one = [&] {
      if (auto s = db::messages::delete_for_session(db.conn, "base"); !s) die("delete", s.error());
      const double c = bench::thread_cpu_ms();
      const auto a = std::chrono::steady_clock::now();
      write_and_index(db, "base", base_converted);
      wall.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      cpu.push_back(bench::thread_cpu_ms() - c);
    };
    one();
    wall.clear();
    cpu.clear();
    for (int i = 0; i < runs; ++i) one();
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    base = {wall[wall.size() / 2], wall[wall.size() * 9 / 10], cpu[cpu.size() / 2]};
  }
  const bench::Timing ours = bench::time_ms(runs, [&] {
    if (auto s = sessions::rewrite_transcript(db, "s", messages, {}); !s) die("rewrite", s.error());
  });
  // Every message's text changed, alternating between two versions, so no row can be kept and
  // every text is indexed again (a diagnostic of the worst case, not the target).
  auto changed = messages;
  for (auto& m : changed) m.content += " changed";
  bool flip = false;
  const bench::Timing all_changed = bench::time_ms(runs, [&] {
    flip = !flip;
    if (auto s = sessions::rewrite_transcript(db, "s", flip ? changed : messages, {}); !s)
      die("rewrite", s.error());
  });
  const bench::Timing fork = bench::time_ms(runs, [&] {
    auto r = sessions::fork_session_through(db, "s", std::nullopt, std::nullopt);
    if (!r) die("fork", r.error());
    if (!std::holds_alternative<sessions::SessionDetail>(*r)) die("fork", err("not forked"));
  });

  std::printf("session of %d messages, %d runs\n", count, runs);
  print("write_transcript_with_compactions + index inserts (baseline)", base);
  print("sessions::rewrite_transcript, unchanged list", ours);
  print("  the same with every text changed (diagnostic)", all_changed);
  print("sessions::fork_session_through, whole session", fork);
  const double ratio = base.p50 / ours.p50;
  const double cpu_ratio = base.cpu_p50 / ours.cpu_p50;
  std::printf("%-58s %.3f wall, %.3f cpu (target >= 0.67, within 1.5x) %s\n", "  rewrite ratio",
              ratio, cpu_ratio, ratio >= 1 / 1.5 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  int count = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) runs = std::atoi(arg.c_str() + 7);
    if (arg.rfind("--messages=", 0) == 0) count = std::atoi(arg.c_str() + 11);
  }
  return bench::run_database_parts(
      argc, argv, "bench_session_history", {"rewrite"},
      [&](const std::string&, db::model::Database& db) { bench_rewrite(db, runs, count); });
}
