// Search and usage methods through rpc::handle_request (gate, parameter reading, the state lock,
// the operation and the result value), each against its baseline in the same run:
//   * `search.query` for a rare and a common word over 100,000 indexed messages, against
//     sessions::search_messages with the same query and limit, timed in alternation (target:
//     the method adds < 1 ms at p50);
//   * `plugin.usage.listTurns`, one 500-turn page over 100,000 completed turns (target < 20 ms):
//     the first page of a one-year window, the page halfway through and the last page (by
//     cursor) and a page of one project, with plugin_usage::list_turns_page of the same first
//     page beside them; and the page of one session (about 100 turns), shown for reference.
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_panel_methods [--only=search|usage] [--runs=N] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugins/usage.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "sessions/message_index.h"
#include "sessions/message_search.h"
#include "timestamps.h"
#include "in_process_host.h"
#include "timing.h"
#include "vocabulary.h"
#include "transcripts/records.h"
#include "fail.h"

namespace fs = std::filesystem;

namespace {

using bench::die;

using bench::Timing;
using Value = nlohmann::json;

void print(const std::string& name, const Timing& t, const std::string& note = "") {
  std::printf("  %-58s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms  %s\n", name.c_str(), t.p50,
              t.p90, t.cpu_p50, note.c_str());
}

using Host = bench::InProcessHost;


// 1,000 sessions of 100 messages: one in four mentions "function", about five "quasarflux".
void fill_messages(db::Connection& conn) {
  std::mt19937 rng(42);
  const auto words = bench::vocabulary(rng, 2, 4);
  auto tx = conn.transaction();
  if (!tx) die("begin: " + tx.error().message);
  for (int s = 0; s < 1000; ++s) {
    const std::string sid = "search-" + std::to_string(s);
    auto n = conn.execute_cached(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 'S', 0, 0)", sid);
    if (!n) die("insert session: " + n.error().message);
    for (int m = 0; m < 100; ++m) {
      std::string text;
      const int len = 20 + static_cast<int>(rng() % 40);
      for (int w = 0; w < len; ++w) text += (w ? " " : "") + words[rng() % words.size()];
      if (rng() % 4 == 0) text += " then call the function again.";
      if (s % 197 == 7 && m == 50) text += " The quasarflux value is wrong.";
      transcripts::MessageRecord r;
      r.id = sid + "-" + std::to_string(m);
      r.role = m % 2 ? "assistant" : "user";
      r.created_at = db::ms_to_ts(1000000 + s * 1000 + m);
      auto st = sessions::insert_index_row(conn, sid, m + 1, std::nullopt, r, text);
      if (!st) die("insert message: " + st.error().message);
    }
  }
  if (auto s = tx->commit(); !s) die("commit: " + s.error().message);
}

void bench_search(const fs::path& root, int runs) {
  Host host(root);
  {
    auto st = host.state()->lock();
    fill_messages(st->db.conn);
  }
  std::printf("search.query over 100,000 messages (target: adds < 1 ms at p50)\n");
  for (const char* word : {"quasarflux", "function"}) {
    size_t hits = 0;
    const auto [ours, base] = bench::time_pair_ms(
        runs,
        [&] { hits = host.call("search.query", {{"query", word}})["hits"].size(); },
        [&] {
          auto st = host.state()->lock();
          auto h = sessions::search_messages(st->db.conn, word, 20);
          if (!h) die("search: " + h.error().message);
        });
    print(std::string("sessions::search_messages \"") + word + "\" (baseline)", base);
    print(std::string("search.query \"") + word + "\" through rpc::handle_request", ours,
          "(" + std::to_string(hits) + " hits)");
    const double added = ours.p50 - base.p50;
    std::printf("  %-58s %.3f ms (target < 1 ms) %s\n", "added at p50", added,
                added < 1.0 ? "met" : "NOT MET");
  }
}

// 100,000 completed turns over 300 days in 1,000 sessions of 20 projects, with runs of turns
// that end in the same millisecond; plus turns that are never listed.
void fill_turns(db::Connection& conn, int64_t start) {
  std::mt19937 rng(7);
  auto tx = conn.transaction();
  if (!tx) die("begin: " + tx.error().message);
  for (int p = 1; p <= 20; ++p) {
    auto n = conn.execute_cached(
        "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (?1, ?2, 'p', "
        "0, 0)",
        p, "/projects/" + std::to_string(p));
    if (!n) die("insert project: " + n.error().message);
  }
  for (int s = 0; s < 1000; ++s) {
    auto n = conn.execute_cached(
        "INSERT INTO sessions (id, title, project_id, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "0, 0)",
        "usage-" + std::to_string(s), "Session " + std::to_string(s), 1 + s % 20);
    if (!n) die("insert session: " + n.error().message);
  }
  int64_t ended = start;
  for (int i = 0; i < 110000; ++i) {
    if (rng() % 4) ended += static_cast<int64_t>(rng() % 500000);  // a quarter tie with the last
    const char* status = i % 11 == 10 ? (i % 2 ? "aborted" : "error") : "completed";
    auto n = conn.execute_cached(
        "INSERT INTO turns (id, session_id, status, provider_id, model_id, input_tokens, "
        "output_tokens, usage_json, started_at, ended_at) VALUES (?1, ?2, ?3, 'prov', 'model', "
        "?4, ?5, ?6, ?7, ?8)",
        "turn-" + std::to_string(rng()) + "-" + std::to_string(i),
        "usage-" + std::to_string(rng() % 1000), status, static_cast<int64_t>(rng() % 5000),
        static_cast<int64_t>(rng() % 2000),
        R"({"cacheReadTokens":)" + std::to_string(rng() % 900) +
            R"(,"cacheWriteTokens":12,"reasoningTokens":)" + std::to_string(rng() % 300) + "}",
        ended - 30000, ended);
    if (!n) die("insert turn: " + n.error().message);
  }
  if (auto s = tx->commit(); !s) die("commit: " + s.error().message);
}

void bench_usage(const fs::path& root, int runs) {
  Host host(root);
  const int64_t start = 1'700'000'000'000;
  {
    auto st = host.state()->lock();
    fill_turns(st->db.conn, start);
    auto n = st->db.conn.query_i64(
        "SELECT COUNT(*) FROM turns WHERE status = 'completed' AND ended_at <= ?1",
        start + 31'536'000'000);
    if (!n) die(n.error().message);
    std::printf("plugin.usage.listTurns, 500-turn pages over %lld completed turns (target < 20 ms)\n",
                static_cast<long long>(*n));
  }
  const Value window = {{"pluginId", "bench"},
                        {"fromMs", start},
                        {"toMs", start + 31'536'000'000},
                        {"limit", 500}};
  // Walk every page once for the cursors of the page halfway through and of the last page.
  Value middle = window;
  Value last = window;
  {
    Value p = window;
    std::vector<Value> cursors;
    while (true) {
      Value page = host.call("plugin.usage.listTurns", p);
      if (page["nextCursor"].is_null()) break;
      cursors.push_back(page["nextCursor"]);
      p["cursor"] = page["nextCursor"];
    }
    if (cursors.size() < 4) die("too few pages");
    middle["cursor"] = cursors[cursors.size() / 2];
    last["cursor"] = cursors.back();
    std::printf("  (%zu pages of 500)\n", cursors.size() + 1);
  }
  Value project = window;
  project["projectId"] = 3;
  Value session = window;
  session["sessionId"] = "usage-17";

  Timing base = bench::time_ms(runs, [&] {
    auto st = host.state()->lock();
    auto page = plugin_usage::list_turns_page(st->db.conn, window);
    if (!page) die(page.error().message);
  });
  print("plugin_usage::list_turns_page, first page (baseline)", base);
  struct Case {
    const char* name;
    const Value& params;
  } cases[] = {{"first page", window},
               {"page from the middle (cursor)", middle},
               {"last page (cursor)", last},
               {"first page of one project", project},
               {"one session (about 100 turns)", session}};
  for (const auto& c : cases) {
    size_t count = 0;
    Timing t = bench::time_ms(
        runs, [&] { count = host.call("plugin.usage.listTurns", c.params)["turns"].size(); });
    // The target is for full pages; a filter that matches few turns reads the whole window.
    const std::string verdict = count < 500 ? "(reference)" : t.p50 < 20.0 ? "met" : "NOT MET";
    print(std::string("plugin.usage.listTurns, ") + c.name, t,
          "(" + std::to_string(count) + " turns) " + verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  std::string only;
  int runs = 31;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg[0] != '-') {
      folder = arg;
    }
  }
  const bool remove = folder.empty();
  if (remove) {
    std::string tmpl = "/tmp/velt-bench-panel-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    folder = tmpl;
  }
  if (only.empty() || only == "search") {
    fs::remove_all(folder / "search");
    bench_search(folder / "search", runs);
  }
  if (only.empty() || only == "usage") {
    fs::remove_all(folder / "usage");
    bench_usage(folder / "usage", runs);
  }
  if (remove) fs::remove_all(folder);
  return 0;
}
