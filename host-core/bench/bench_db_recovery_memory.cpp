// Peak memory of a start that recovers a database with a damaged header, at a size given in MB:
// the peak must not grow with the database.
//
//   bench_db_recovery_memory make <root> <MB>   a data root whose tarn.sqlite holds about <MB> MB
//                                               of messages (and their search index), its first
//                                               100 bytes overwritten
//   bench_db_recovery_memory open <root>        opens the application state on it, as the host's
//                                               start does, and prints the peak resident memory:
//                                               anonymous and file-backed (sampled every 10 ms),
//                                               and the kernel's high-water mark of the whole
//
//   bench_db_recovery_memory make-messages <root> <N>
//                                               an intact data root holding N messages (500 a
//                                               session, about 1 KB of text each, with their search
//                                               index)
//   bench_db_recovery_memory damage <root> header|index-page
//                                               damages a made root: its first 100 bytes
//                                               overwritten, or one page in the middle of the
//                                               search index's data zeroed, the damage then noted
//                                               for the next start as a request meeting it would
//
// Run `open` in a fresh process per measurement (the high-water mark is the process's own); keep
// a copy of the made root, as the recovery replaces its database. Anonymous memory is what must
// stay flat; the file-backed part grows with the file up to the host's memory map of the
// database (mmap_size in db/model.cpp), clean pages of the file the kernel may drop.
//
// Measured (RelWithDebInfo, peak anonymous / file-backed): 100 MB: 7 / 51 MB; 300 MB: 7 / 129 MB;
// 700 MB and 1.2 GB: 21 / 268 MB (past 256 MiB the host's own 16 MB page cache fills as well);
// 1,000,000 messages (make-messages, 3.7 GB) with a damaged header: 21 / 268 MB, 58 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "app/state.h"
#include "db/model.h"
#include "fail.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in kB ("RssAnon", "VmHWM"), 0 when absent.
long status_kb(const std::string& text, std::string_view field) {
  size_t at = text.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + field.size() + 1, nullptr, 10);
}

// Fills the database at `file` with sessions of 500 messages until `done` says so.
template <class Done>
void fill(const fs::path& file, Done done) {
  auto db = db::model::Database::open(file);
  bench::check(db, "open " + file.string());
  static const char* kWords[] = {"refactor", "the",   "parser",   "so",     "that",  "tests",
                                 "pass",     "again", "please",   "review", "change", "in",
                                 "module",   "query", "database", "schema", "index", "plan",
                                 "fix",      "bug",   "callback", "thread", "lock",  "buffer"};
  std::mt19937 rng(7);
  auto& conn = db->conn;
  bench::check(conn.execute_batch("BEGIN"), "begin");
  int64_t n = 0;
  for (int s = 0;; ++s) {
    const std::string sid = "session-" + std::to_string(s);
    bench::check(conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) "
                              "VALUES (?1, ?1, 1, 1)",
                              sid),
                 "session");
    for (int m = 0; m < 500; ++m, ++n) {
      std::string text;
      for (int w = 0; w < 150; ++w) {
        if (w) text += ' ';
        text += kWords[rng() % std::size(kWords)];
        if (rng() % 7 == 0) text += std::to_string(rng() % 100000);
      }
      bench::check(conn.execute("INSERT INTO messages (id, session_id, seq, role, text, "
                                "created_at) VALUES (?1, ?2, ?3, 'user', ?4, ?5)",
                                sid + "-m" + std::to_string(m), sid, m, text, n),
                   "message");
    }
    bench::check(conn.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
    const double size = static_cast<double>(fs::file_size(file)) / 1e6;
    if (done(size, n + 1)) {
      std::printf("made %s: %.0f MB, %lld messages\n", file.c_str(), size,
                  static_cast<long long>(n));
      break;
    }
    bench::check(conn.execute_batch("BEGIN"), "begin");
  }
}

void damage_header(const fs::path& file) {
  for (const char* s : {"-wal", "-shm"}) fs::remove(fs::path(file.native() + s));
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  const std::string junk(100, 'x');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

void make(const fs::path& root, long mb) {
  fs::create_directories(root);
  const fs::path file = root / "tarn.sqlite";
  fill(file, [&](double size, int64_t) { return size >= static_cast<double>(mb); });
  damage_header(file);
}

void make_messages(const fs::path& root, long count) {
  fs::create_directories(root);
  fill(root / "tarn.sqlite", [&](double, int64_t n) { return n >= count; });
}

// A page in the middle of the search index's data zeroed; the damage noted for the next start.
void damage_index_page(const fs::path& root) {
  const fs::path file = root / "tarn.sqlite";
  int64_t page = 0, page_size = 0;
  {
    auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY);
    bench::check(conn, "open " + file.string());
    auto size = conn->query_i64("PRAGMA page_size");
    bench::check(size, "page size");
    page_size = *size;
    auto pages = conn->query_i64("SELECT COUNT(*) FROM dbstat WHERE name = 'messages_fts_data'");
    bench::check(pages, "pages");
    auto middle = conn->query_i64(
        "SELECT pageno FROM dbstat WHERE name = 'messages_fts_data' AND pagetype = 'leaf' "
        "ORDER BY pageno LIMIT 1 OFFSET ?1",
        *pages / 2);
    bench::check(middle, "page");
    page = *middle;
  }
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp((page - 1) * page_size);
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  std::ofstream(file.native() + ".needs-recovery")
      << "2026-01-01T00:00:00.000Z database disk image is malformed: SELECT ... FROM messages_fts\n";
  std::printf("zeroed page %lld of the search index\n", static_cast<long long>(page));
}

void open(const fs::path& root) {
  std::atomic<bool> done{false};
  long peak_anon = 0, peak_file = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      auto text = platform::read_file("/proc/self/status");
      if (text) {
        peak_anon = std::max(peak_anon, status_kb(*text, "RssAnon"));
        peak_file = std::max(peak_file, status_kb(*text, "RssFile"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = state::AppState::open(root);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  bench::check(st, "open " + root.string());
  if (!st->data_recovery["database"].is_object()) bench::die("no recovery happened");
  auto text = platform::read_file("/proc/self/status");
  const double db_mb = static_cast<double>(fs::file_size(root / "tarn.sqlite")) / 1e6;
  std::printf("recovered db_mb=%.0f seconds=%.1f peak_rss_anon_mb=%.0f peak_rss_file_mb=%.0f "
              "vm_hwm_mb=%.0f\n",
              db_mb, secs, static_cast<double>(peak_anon) / 1024, static_cast<double>(peak_file) / 1024,
              text ? static_cast<double>(status_kb(*text, "VmHWM")) / 1024 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) {
    make(argv[2], std::strtol(argv[3], nullptr, 10));
  } else if (mode == "make-messages" && argc == 4) {
    make_messages(argv[2], std::strtol(argv[3], nullptr, 10));
  } else if (mode == "damage" && argc == 4 && std::string(argv[3]) == "header") {
    damage_header(fs::path(argv[2]) / "tarn.sqlite");
  } else if (mode == "damage" && argc == 4 && std::string(argv[3]) == "index-page") {
    damage_index_page(argv[2]);
  } else if (mode == "open" && argc == 3) {
    open(argv[2]);
  } else {
    bench::die("usage: make <root> <MB> | make-messages <root> <N> | damage <root> header|index-page | open <root>");
  }
  return 0;
}
