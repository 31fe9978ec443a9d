// Session operations at scale, each against its baseline in the same run:
//   * the newest 50 messages of a 100,000-message session through get_session_with_options,
//     against the bare layout window read it is built on (target: adds < 0.5 ms);
//   * list_sessions of 10,000 sessions whose titles were derived from their first user message
//     (target < 30 ms), with the first listing that derives and stores them shown beside it;
//   * search_messages over 100,000 indexed messages for a rare and a common word (targets
//     < 20 ms and < 100 ms), with the two-character scan path shown beside them.
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_sessions [--only=window|list|search] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "database_parts.h"
#include "db/model.h"
#include "sessions/message_index.h"
#include "sessions/message_search.h"
#include "sessions/read_window.h"
#include "sessions/rows.h"
#include "timestamps.h"
#include "timing.h"
#include "vocabulary.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::time_ms;
using bench::Timing;

void print(const char* name, const Timing& t, const std::string& note = "") {
  std::printf("%-52s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms  %s\n", name, t.p50, t.p90,
              t.cpu_p50, note.c_str());
}

using bench::die;


std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string text;
  for (int w = 0; w < n; ++w) {
    if (w) text += ' ';
    text += words[rng() % words.size()];
  }
  return text;
}

// ---- 1. The read window of a long session.

void bench_window(db::model::Database& db) {
  std::mt19937 rng(7);
  const auto words = bench::vocabulary(rng, 2, 4);
  auto created = sessions::create_session_with_options(db, {.title = "Long"});
  if (!created) die("create", created.error());
  const std::string id = created->id;
  std::vector<transcripts::MessageRecord> records;
  records.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    transcripts::MessageRecord r;
    r.id = "msg-" + std::to_string(i);
    r.role = i % 2 ? "assistant" : "user";
    r.blocks = json::Value::array(
        {json::Value{{"type", "text"}, {"text", sentence(rng, words, 40 + i % 80)}}});
    if (i % 2) r.meta = json::Value{{"status", "complete"}, {"modelId", "m"}};
    r.created_at = "2026-01-01T00:00:00.000Z";
    records.push_back(std::move(r));
  }
  if (auto s = transcripts::write_transcript_with_compactions(
          db.root, id, "2026-01-01T00:00:00.000Z", records, {});
      !s)
    die("write transcript", s.error());
  std::printf("window: 100,000 messages, %.1f MB transcript\n",
              fs::file_size(db.root / "sessions" / (id + ".jsonl")) / 1e6);

  Timing bare = time_ms(201, [&] {
    auto layout = sessions::session_layout(db.root, id);
    if (!layout) die("layout", layout.error());
    const uint64_t n = layout->messages.size();
    auto w = transcripts::read_transcript_window_with_layout(db.root, id, *layout, n - 50, 50);
    if (!w || w->messages.size() != 50) std::exit(2);
  });
  Timing full = time_ms(201, [&] {
    auto d = sessions::get_session_with_options(db, id, {.message_limit = 50});
    if (!d || !*d || (*d)->messages.size() != 50) std::exit(3);
  });
  Timing limited = time_ms(201, [&] {
    auto d =
        sessions::get_session_with_options(db, id, {.message_limit = 50, .content_limit = 4000});
    if (!d || !*d || (*d)->messages.size() != 50) std::exit(3);
  });
  print("layout window read, last 50 (baseline)", bare);
  print("get_session_with_options, last 50", full);
  print("get_session_with_options, last 50, contentLimit", limited);
  std::printf("added by the session read: p50 %.3f ms, cpu p50 %.3f ms (target < 0.5 ms)\n",
              full.p50 - bare.p50, full.cpu_p50 - bare.cpu_p50);
}

// ---- 2. Listing 10,000 sessions.

void bench_list(db::model::Database& db) {
  std::mt19937 rng(11);
  const auto words = bench::vocabulary(rng, 2, 4);
  {
    auto tx = db.conn.transaction();
    if (!tx) die("begin", tx.error());
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "list-" + std::to_string(i);
      auto n = db.conn.execute_cached(
          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 'New task', ?2, "
          "?2)",
          id, int64_t{1000 + i});
      if (!n) die("insert session", n.error());
      for (int m = 0; m < 3; ++m) {
        transcripts::MessageRecord r;
        r.id = id + "-" + std::to_string(m);
        r.role = m == 1 ? "assistant" : "user";
        r.created_at = "2026-01-01T00:00:00.000Z";
        auto s = sessions::insert_index_row(db.conn, id, m + 1, std::nullopt, r,
                                            sentence(rng, words, 12 + m));
        if (!s) die("insert message", s.error());
      }
    }
    if (auto s = tx->commit(); !s) die("commit", s.error());
  }
  size_t count = 0;
  {
    // The first listing derives every title from the session's first user message and stores
    // it; later listings find them derived.
    auto a = Clock::now();
    auto l = sessions::list_sessions(db);
    if (!l) die("list", l.error());
    std::printf("%-52s %8.1f ms (10,000 titles derived and stored, once)\n",
                "list_sessions, first listing",
                std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  Timing steady = time_ms(31, [&] {
    auto l = sessions::list_sessions(db);
    if (!l) die("list", l.error());
    count = l->size();
  });
  print("list_sessions, titles derived", steady,
        "(" + std::to_string(count) + " sessions; target < 30 ms)");
}

// ---- 3. Message search over 100,000 messages.

void bench_search(db::model::Database& db) {
  std::mt19937 rng(42);
  const auto words = bench::vocabulary(rng, 2, 4);
  {
    auto tx = db.conn.transaction();
    if (!tx) die("begin", tx.error());
    for (int s = 0; s < 1000; ++s) {
      const std::string sid = "search-" + std::to_string(s);
      auto n = db.conn.execute_cached(
          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 'S', 0, 0)", sid);
      if (!n) die("insert session", n.error());
      for (int m = 0; m < 100; ++m) {
        std::string text = sentence(rng, words, 20 + static_cast<int>(rng() % 40));
        if (rng() % 4 == 0) text += " then call the function again.";
        if (s % 197 == 7 && m == 50) text += " The quasarflux value is wrong.";
        transcripts::MessageRecord r;
        r.id = sid + "-" + std::to_string(m);
        r.role = m % 5 == 4 ? "tool" : (m % 2 ? "assistant" : "user");
        r.created_at = db::ms_to_ts(1000000 + s * 1000 + m);
        std::optional<std::string> indexed;
        if (r.role != "tool") indexed = text;
        auto st = sessions::insert_index_row(db.conn, sid, m + 1, std::nullopt, r, indexed);
        if (!st) die("insert message", st.error());
      }
    }
    if (auto s = tx->commit(); !s) die("commit", s.error());
  }
  struct Query {
    const char* name;
    const char* needle;
    int64_t limit;
  } queries[] = {
      {"search_messages, rare word (target < 20 ms)", "quasarflux", 20},
      {"search_messages, common word (target < 100 ms)", "function", 20},
      {"search_messages, common word, limit 100", "function", 100},
      {"search_messages, two characters (scan path)", "qu", 20},
      {"search_messages, absent word", "zyxwvut", 20},
  };
  for (const Query& q : queries) {
    size_t hits = 0;
    Timing t = time_ms(31, [&] {
      auto h = sessions::search_messages(db.conn, q.needle, q.limit);
      if (!h) die("search", h.error());
      hits = h->size();
    });
    print(q.name, t, "(" + std::to_string(hits) + " hits)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_database_parts(argc, argv, "velt-bench-sessions", {"window", "list", "search"},
                                   [](const std::string& part, db::model::Database& db) {
                                     if (part == "window") bench_window(db);
                                     if (part == "list") bench_list(db);
                                     if (part == "search") bench_search(db);
                                   });
}
