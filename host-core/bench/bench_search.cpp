// Session search on 1,000 generated sessions with 100,000 messages in all: a rare word and a
// common word, each through the trigram prefilter and through the full scan, plus the context
// window around a rare-word hit. Prints the median (p50) and p90 of each query.
//
//   bench_search [folder]     (default: a fresh folder under /tmp, removed afterwards)
//
// A folder that already holds the generated database is reused as it is.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/model.h"
#include "search/search.h"
#include "timing.h"
#include "vocabulary.h"
#include "transcripts/files.h"
#include "transcripts/session_summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 1000;
constexpr int kMessagesPerSession = 100;
constexpr const char* kRare = "quasarflux";
constexpr const char* kCommon = "function";

using bench::time_ms;
using bench::Timing;

// The made-up words plus the common ones every message shares.
std::vector<std::string> vocabulary(std::mt19937& rng) {
  std::vector<std::string> words = bench::vocabulary(rng, 1, 4);
  for (const char* w : {"the", "a", "to", "of", "and", "in", "is", "file", "test", "error"})
    words.push_back(w);
  return words;
}

int generate(db::model::Database& db, std::string& rare_session, std::string& rare_message) {
  std::mt19937 rng(42);
  const auto words = vocabulary(rng);
  auto tx = db.conn.transaction();
  if (!tx) return 1;
  auto session = db.conn.prepare(
      "INSERT INTO sessions (id, title, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, 0, "
      "?4)");
  auto message = db.conn.prepare(
      "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)");
  if (!session || !message) return 1;
  for (int s = 0; s < kSessions; ++s) {
    const std::string sid = "session-" + std::to_string(s);
    (void)session->bind_all(sid, "Session " + std::to_string(s) + " " + words[rng() % words.size()],
                            int64_t{kMessagesPerSession}, int64_t{1000000 + s});
    if (!session->run()) return 1;
    session->reset();
    const bool rare = s % 197 == 7;  // six sessions, one rare-word message each
    std::vector<transcripts::MessageRecord> records;
    for (int m = 0; m < kMessagesPerSession; ++m) {
      const std::string mid = sid + "-m" + std::to_string(m);
      std::string text;
      const int n = 20 + static_cast<int>(rng() % 40);
      for (int w = 0; w < n; ++w) {
        if (w) text += rng() % 12 == 0 ? ". " : " ";
        text += words[rng() % words.size()];
      }
      if (rng() % 4 == 0) text += " then call the Function again.";
      if (rare && m == 50) {
        text += " The QuasarFlux value is wrong.";
        rare_session = sid;
        rare_message = mid;
      }
      const char* role = m % 5 == 4 ? "tool" : (m % 2 ? "assistant" : "user");
      (void)message->bind_all(mid, sid, int64_t{m + 1}, role, text,
                              int64_t{1000000 + s * 1000 + m});
      if (!message->run()) return 1;
      message->reset();
      if (rare) {
        transcripts::MessageRecord r;
        r.id = mid;
        r.role = role;
        r.blocks = json::Value::array({json::Value{{"type", "text"}, {"text", text}}});
        r.created_at = "2026-01-01T00:00:00.000Z";
        records.push_back(std::move(r));
      }
    }
    if (rare) {
      if (!transcripts::write_transcript_with_compactions(db.root, sid, "2026-01-01T00:00:00.000Z",
                                                          records, {}))
        return 1;
    }
  }
  return tx->commit() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  bool remove = false;
  if (argc > 1 && argv[1][0] != '-') {
    folder = argv[1];
  } else {
    char tmpl[] = "/tmp/velt-bench-search-XXXXXX";
    folder = ::mkdtemp(tmpl);
    remove = true;
  }
  auto opened = db::model::Database::open(folder / "tarn.sqlite");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  db::model::Database db = std::move(*opened);
  std::string rare_session, rare_message;
  auto g0 = Clock::now();
  auto existing = db.conn.query_i64("SELECT COUNT(*) FROM sessions");
  if (existing && *existing >= kSessions) {
    rare_session = "session-992";  // the last rare session the generator makes
    rare_message = rare_session + "-m50";
  } else if (generate(db, rare_session, rare_message) != 0) {
    std::fprintf(stderr, "generation failed\n");
    return 1;
  }
  std::printf("generated %d sessions, %d messages in %.1f s\n", kSessions,
              kSessions * kMessagesPerSession,
              std::chrono::duration<double>(Clock::now() - g0).count());

  struct Query {
    const char* name;
    const char* needle;
    bool index;
    int runs;
  } queries[] = {
      {"rare word, index path", kRare, true, 41},
      {"rare word, scan path", kRare, false, 15},
      {"common word, first page, index path", kCommon, true, 15},
      {"common word, first page, scan path", kCommon, false, 15},
  };
  for (const Query& q : queries) {
    size_t hits = 0;
    bool failed = false;
    Timing t = time_ms(q.runs, [&] {
      auto page = session_search::search(db, q.needle, 0, 30, q.index);
      if (!page) {
        failed = true;
        return;
      }
      hits = page->hits.size();
    });
    if (failed) {
      std::fprintf(stderr, "%s: search failed\n", q.name);
      return 1;
    }
    std::printf("%-40s p50 %8.2f ms  p90 %8.2f ms  cpu p50 %8.2f ms  (%zu hits on the page)\n",
                q.name, t.p50, t.p90, t.cpu_p50, hits);
  }
  for (auto [name, dir] :
       {std::pair{"context around a rare hit", session_search::Direction::kAround},
        std::pair{"context before a rare hit", session_search::Direction::kBefore}}) {
    bool failed = false;
    Timing t = time_ms(41, [&] {
      auto c = session_search::context(db, rare_session, rare_message, kRare, dir);
      failed = failed || !c || !*c;
    });
    if (failed) {
      std::fprintf(stderr, "%s: context failed\n", name);
      return 1;
    }
    std::printf("%-40s p50 %8.2f ms  p90 %8.2f ms  cpu p50 %8.2f ms\n", name, t.p50, t.p90,
                t.cpu_p50);
  }
  db.conn.close();
  if (remove) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return 0;
}
