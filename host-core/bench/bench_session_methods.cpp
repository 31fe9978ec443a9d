// The session methods through rpc::handle_request (gate, parameter reading, the state lock, the
// operation, the result value, and the request's durable commit), each against the layer it is
// built on, timed in alternation in the same run:
//   * `session.appendMessage` of 4 KiB user messages against transcripts::append_message of the
//     same records (target: throughput ratio >= 0.8);
//   * `session.saveInflightMessage` in a running turn against durability::write_checkpoint of the
//     same bytes (target: ratio >= 0.8);
//   * `session.get` of the newest 50 messages of a 100,000-message session against the bare
//     layout window read, read_transcript_window_with_layout (target: adds < 1 ms);
//   * `session.list` of 10,000 sessions (target < 50 ms);
//   * the whole host over pipes (the shipped binary, one request at a time, as the desktop
//     sends them): `session.appendMessage` against the transcript append and
//     `session.saveInflightMessage` against the checkpoint write (the same targets, shown to
//     read the in-process figures against).
// Prints p50, p90 and mean wall-clock and the p50 of this thread's CPU time; a throughput ratio
// is the ratio of the means (a rate is the inverse of the mean time).
//
//   bench_session_methods [--only=append|inflight|window|list|pipes] [--runs=N]
//                         [--host=PATH] [folder]
//   (--host default: the velt-host-core of the build this program belongs to)
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/model.h"
#include "db/wal_checkpointer.h"
#include "platform/spawn.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "sessions/convert.h"
#include "sessions/message_index.h"
#include "sessions/records.h"
#include "timestamps.h"
#include "timing.h"
#include "transcripts/durability.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/records.h"
#include "transcripts/session_layout.h"
#include "fail.h"

namespace fs = std::filesystem;

namespace {

using bench::die;

using bench::Timing;
using Value = nlohmann::json;

void print(const char* name, const Timing& t, const std::string& note = "") {
  std::printf("  %-56s p50 %8.4f ms  p90 %8.4f ms  mean %8.4f ms  cpu p50 %8.4f ms  %s\n", name,
              t.p50, t.p90, t.mean, t.cpu_p50, note.c_str());
}

// A rate (calls per second) is the inverse of the mean time, so the throughput ratio is the
// ratio of the means; the ratio of the medians, which the slow calls move less, follows it.
void ratio(const char* name, const Timing& baseline, const Timing& ours, double target) {
  const double r = baseline.mean / ours.mean;
  std::printf("  %-56s %.3f (target >= %.2f) %s; p50 ratio %.3f\n", name, r, target,
              r >= target ? "met" : "NOT MET", baseline.p50 / ours.p50);
}

class Host {
 public:
  explicit Host(const fs::path& root) : root_(root) {
    fs::create_directories(root);
    auto st = state::AppState::open(root);
    if (!st) die("open: " + st.error().message);
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    state_->lock()->mark_handshake_done();
    // As the host runs: the database log's checkpoints on a thread of their own.
    auto started = db::WalCheckpointer::start(state_->lock()->db.conn);
    if (!started) die("background checkpoints: " + started.error().message);
    checkpoints_ = std::move(*started);
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // One request as the serve loop runs it: the handler inside a request scope, then the commit
  // of what it owed.
  Value call(std::string_view method, Value params) {
    auto [r, committed] = transcripts::durability::serving(
        [&] { return rpc::handle_request(state_, out_, method, std::move(params)); });
    if (!r) die(std::string(method) + ": " + r.error().to_json_text());
    if (!committed) die(std::string(method) + " commit: " + committed.error().message);
    return std::move(*r);
  }

  const fs::path& root() const { return root_; }
  const state::SharedStateHandle& state() const { return state_; }

 private:
  fs::path root_;
  state::SharedStateHandle state_;
  // After the state, so it stops before the database closes.
  std::unique_ptr<db::WalCheckpointer> checkpoints_;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver rx_;
};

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

Value message_json(const std::string& id, const std::string& role, const std::string& content) {
  return Value{
      {"id", id}, {"role", role}, {"content", content}, {"createdAt", db::ms_to_ts(db::now_ms())}};
}

void bench_append(const fs::path& root, int runs) {
  Host host(root);
  const std::string id = host.call("session.create", Value::object())["session"]["id"];
  int n = 0, b = 0;
  const auto [ours, base] = bench::time_pair_ms(
      runs,
      [&] {
        ++n;
        host.call("session.appendMessage",
                  {{"sessionId", id},
                   {"message", message_json("o" + std::to_string(n), "user", text_4k(n))}});
      },
      [&] {
        ++b;
        auto m =
            sessions::read_ui_message(message_json("b" + std::to_string(b), "user", text_4k(b)));
        if (!m) die(m.error().message);
        auto rec = sessions::ui_to_record(*m).record;
        if (auto s = transcripts::append_message(root, "base", "2026-01-01T00:00:00.000Z", rec); !s)
          die("transcript append: " + s.error().message);
      });
  std::printf("session.appendMessage, 4 KiB user messages\n");
  print("transcripts::append_message (baseline)", base);
  print("session.appendMessage through rpc::handle_request", ours);
  ratio("throughput ratio", base, ours, 0.8);
}

void bench_inflight(const fs::path& root, int runs) {
  Host host(root);
  const std::string id = host.call("session.create", Value::object())["session"]["id"];
  const std::string turn = host.call("session.beginTurn", {{"sessionId", id}})["turnId"];
  Value reply = message_json("reply", "assistant", text_4k(1));
  reply["status"] = "streaming";
  auto ui = sessions::read_ui_message(reply);
  if (!ui) die(ui.error().message);
  transcripts::InflightRecord rec{1, id, turn, db::ms_to_ts(db::now_ms()),
                                  sessions::ui_to_record(*ui).record};
  auto bytes = transcripts::to_json_text(rec);
  if (!bytes) die(bytes.error().message);
  const fs::path base_path = root / "sessions" / "base.inflight.json";
  const Value params = {{"sessionId", id}, {"turnId", turn}, {"message", reply}};
  const auto [ours, base] = bench::time_pair_ms(
      runs, [&] { host.call("session.saveInflightMessage", params); },
      [&] {
        const uint64_t seq = transcripts::durability::decision_order::take_next();
        if (auto s = transcripts::durability::write_checkpoint(base_path, *bytes, seq); !s)
          die("write_checkpoint: " + s.error().message);
      });
  std::printf("session.saveInflightMessage, 4 KiB reply in a running turn\n");
  print("durability::write_checkpoint (baseline)", base);
  print("session.saveInflightMessage through rpc::handle_request", ours);
  ratio("throughput ratio", base, ours, 0.8);
}

std::string sentence(std::mt19937& rng, int n) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "se", "vo", "pi",
                                    "do", "ge", "ha", "ju", "be", "co", "ze", "wa", "fi"};
  std::string text;
  for (int w = 0; w < n; ++w) {
    if (w) text += ' ';
    const int len = 2 + static_cast<int>(rng() % 3);
    for (int j = 0; j < len; ++j) text += syllables[rng() % std::size(syllables)];
  }
  return text;
}

void bench_window(const fs::path& root, int runs) {
  Host host(root);
  const std::string id =
      host.call("session.create", {{"title", "Long"}})["session"]["id"].get<std::string>();
  std::mt19937 rng(7);
  std::vector<transcripts::MessageRecord> records;
  records.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    transcripts::MessageRecord r;
    r.id = "msg-" + std::to_string(i);
    r.role = i % 2 ? "assistant" : "user";
    r.blocks = Value::array({Value{{"type", "text"}, {"text", sentence(rng, 40 + i % 80)}}});
    if (i % 2) r.meta = Value{{"status", "complete"}, {"modelId", "m"}};
    r.created_at = "2026-01-01T00:00:00.000Z";
    records.push_back(std::move(r));
  }
  if (auto s = transcripts::write_transcript_with_compactions(root, id, "2026-01-01T00:00:00.000Z",
                                                              records, {});
      !s)
    die("write transcript: " + s.error().message);
  std::printf("session.get, newest 50 of 100,000 messages (%.1f MB transcript)\n",
              fs::file_size(root / "sessions" / (id + ".jsonl")) / 1e6);
  const Value params = {{"id", id}, {"messageLimit", 50}};
  const auto [ours, base] = bench::time_pair_ms(
      runs,
      [&] {
        Value r = host.call("session.get", params);
        if (r["session"]["messages"].size() != 50) die("window size");
      },
      [&] {
        auto layout = sessions::session_layout(root, id);
        if (!layout) die("layout: " + layout.error().message);
        const uint64_t count = layout->messages.size();
        auto w = transcripts::read_transcript_window_with_layout(root, id, *layout, count - 50, 50);
        if (!w || w->messages.size() != 50) die("bare window");
      });
  print("read_transcript_window_with_layout (baseline)", base);
  print("session.get through rpc::handle_request", ours);
  const double added = ours.p50 - base.p50;
  std::printf("  %-56s p50 %.3f ms, cpu p50 %.3f ms (target < 1 ms) %s\n", "added by the method",
              added, ours.cpu_p50 - base.cpu_p50, added < 1.0 ? "met" : "NOT MET");
}

void bench_list(const fs::path& root, int runs) {
  Host host(root);
  std::mt19937 rng(11);
  {
    auto st = host.state()->lock();
    auto& db = st->db;
    auto tx = db.conn.transaction();
    if (!tx) die(tx.error().message);
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "list-" + std::to_string(i);
      auto n = db.conn.execute_cached(
          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 'New task', ?2, "
          "?2)",
          id, int64_t{1000 + i});
      if (!n) die(n.error().message);
      for (int m = 0; m < 3; ++m) {
        transcripts::MessageRecord r;
        r.id = id + "-" + std::to_string(m);
        r.role = m == 1 ? "assistant" : "user";
        r.created_at = "2026-01-01T00:00:00.000Z";
        auto s =
            sessions::insert_index_row(db.conn, id, m + 1, std::nullopt, r, sentence(rng, 12 + m));
        if (!s) die(s.error().message);
      }
    }
    if (auto s = tx->commit(); !s) die(s.error().message);
  }
  size_t count = 0;
  const Timing first = bench::time_ms(
      1, [&] { count = host.call("session.list", Value::object())["sessions"].size(); });
  const Timing listed = bench::time_ms(
      runs, [&] { count = host.call("session.list", Value::object())["sessions"].size(); });
  if (count != 10000) die("listed " + std::to_string(count));
  std::printf("session.list, 10,000 sessions\n");
  print("first listing (derives and stores the titles)", first);
  print("session.list through rpc::handle_request", listed,
        listed.p50 < 50.0 ? "(target < 50 ms: met)" : "(target < 50 ms: NOT MET)");
}

// ---- The whole host over pipes.

fs::path g_host_program;

class Piped {
 public:
  explicit Piped(const fs::path& root) {
    platform::SpawnOptions o;
    o.program = g_host_program.string();
    o.env = platform::environment_with(
        {{"QUOR_AGENT_DATA_DIR", root.string()}, {"SPDLOG_LEVEL", std::string("warn")}});
    o.stdin_mode = platform::Stdio::pipe();
    o.stdout_mode = platform::Stdio::pipe();
    o.stderr_mode = platform::Stdio::inherit();
    auto p = platform::spawn(o);
    if (!p) die("spawn " + o.program + ": " + p.error().message);
    proc_ = std::move(*p);
    call("app.handshake", {{"protocolVersion", 11}});
  }
  ~Piped() {
    proc_.stdin_pipe = platform::UniqueFd();  // end of input: the host shuts down
    char buf[4096];
    while (::read(proc_.stdout_pipe.get(), buf, sizeof buf) > 0) {
    }
  }

  Value call(std::string_view method, const Value& params) {
    const int64_t id = ++next_;
    std::string line =
        Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t w = ::write(proc_.stdin_pipe.get(), line.data() + done, line.size() - done);
      if (w <= 0) die("write to host");
      done += static_cast<size_t>(w);
    }
    for (;;) {
      size_t nl = pending_.find('\n');
      while (nl == std::string::npos) {
        char buf[65536];
        ssize_t n = ::read(proc_.stdout_pipe.get(), buf, sizeof buf);
        if (n <= 0) die("host closed its output");
        pending_.append(buf, static_cast<size_t>(n));
        nl = pending_.find('\n');
      }
      Value msg = Value::parse(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
      if (!msg.contains("id") || msg["id"] != id) continue;  // a notification
      if (msg.contains("error")) die(std::string(method) + ": " + msg["error"].dump());
      return msg["result"];
    }
  }

 private:
  platform::SpawnedProcess proc_;
  std::string pending_;
  int64_t next_ = 0;
};

void bench_pipes(const fs::path& root, int runs) {
  fs::create_directories(root);
  Piped host(root);
  const std::string id = host.call("session.create", Value::object())["session"]["id"];
  int n = 0, b = 0;
  const auto [append, append_base] = bench::time_pair_ms(
      runs,
      [&] {
        ++n;
        host.call("session.appendMessage",
                  {{"sessionId", id},
                   {"message", message_json("o" + std::to_string(n), "user", text_4k(n))}});
      },
      [&] {
        ++b;
        auto m =
            sessions::read_ui_message(message_json("b" + std::to_string(b), "user", text_4k(b)));
        if (!m) die(m.error().message);
        auto rec = sessions::ui_to_record(*m).record;
        if (auto s = transcripts::append_message(root, "base", "2026-01-01T00:00:00.000Z", rec); !s)
          die("transcript append: " + s.error().message);
      });
  std::printf("whole host over pipes, one request at a time\n");
  print("transcripts::append_message in this process (baseline)", append_base);
  print("session.appendMessage, 4 KiB, request to response", append);
  ratio("append throughput ratio", append_base, append, 0.8);

  const std::string turn = host.call("session.beginTurn", {{"sessionId", id}})["turnId"];
  Value reply = message_json("reply", "assistant", text_4k(1));
  reply["status"] = "streaming";
  auto ui = sessions::read_ui_message(reply);
  if (!ui) die(ui.error().message);
  transcripts::InflightRecord rec{1, id, turn, db::ms_to_ts(db::now_ms()),
                                  sessions::ui_to_record(*ui).record};
  auto bytes = transcripts::to_json_text(rec);
  if (!bytes) die(bytes.error().message);
  const fs::path base_path = root / "sessions" / "base.inflight.json";
  const Value params = {{"sessionId", id}, {"turnId", turn}, {"message", reply}};
  const auto [inflight, inflight_base] = bench::time_pair_ms(
      runs, [&] { host.call("session.saveInflightMessage", params); },
      [&] {
        const uint64_t seq = transcripts::durability::decision_order::take_next();
        if (auto s = transcripts::durability::write_checkpoint(base_path, *bytes, seq); !s)
          die("write_checkpoint: " + s.error().message);
      });
  print("durability::write_checkpoint in this process (baseline)", inflight_base);
  print("session.saveInflightMessage, 4 KiB, request to response", inflight);
  ratio("in-flight throughput ratio", inflight_base, inflight, 0.8);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string only;
  fs::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(10, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--host=", 0) == 0) {
      g_host_program = arg.substr(7);
    } else if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else if (!arg.empty() && arg[0] != '-') {
      folder = arg;
    }
  }
  if (g_host_program.empty()) g_host_program = VELT_HOST_BIN;  // the build's, wherever run from
  const bool remove = folder.empty();
  if (remove) {
    std::string tmpl = "/tmp/velt-bench-session-methods-XXXXXX";
    folder = ::mkdtemp(tmpl.data());
  }
  struct Part {
    const char* name;
    void (*run)(const fs::path&, int);
    int runs;
  } parts[] = {{"append", bench_append, runs},
               {"inflight", bench_inflight, runs},
               {"window", bench_window, std::max(10, runs / 2)},
               {"list", bench_list, std::max(10, runs / 10)},
               {"pipes", bench_pipes, runs}};
  for (const auto& p : parts) {
    if (!only.empty() && only != p.name) continue;
    const fs::path root = folder / p.name;
    fs::remove_all(root);
    p.run(root, p.runs);
  }
  if (remove) fs::remove_all(folder);
  return 0;
}
