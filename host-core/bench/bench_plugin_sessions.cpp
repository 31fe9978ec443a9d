// Plug-in session methods through rpc::handle_request (gate, parameter reading, the state lock,
// the rate window, the operation and the result value), each against its baseline in the same
// run:
//   * `plugin.session.import` of a 2,000-message session with 500-byte messages (target
//     <= 200 ms), against sessions::import_session of the same messages (the desktop's import:
//     same transcript, rows and index, none of the plug-in checks);
//   * one 100-message `plugin.session.listMessages` page of that session, first and last page
//     (target <= 10 ms), against transcripts::read_transcript of the same file.
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_plugin_sessions [--runs=N] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "sessions/import.h"
#include "text/uuid.h"
#include "timing.h"
#include "transcripts/read.h"
#include "fail.h"

namespace fs = std::filesystem;

namespace {

using bench::die;

using bench::Timing;
using Value = nlohmann::json;

constexpr int kMessages = 2000;
constexpr size_t kContentBytes = 500;

void print(const std::string& name, const Timing& t, const std::string& note = "") {
  std::printf("  %-58s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms  %s\n", name.c_str(), t.p50,
              t.p90, t.cpu_p50, note.c_str());
}

class Host {
 public:
  explicit Host(const fs::path& root) {
    fs::create_directories(root);
    auto st = state::AppState::open(root);
    if (!st) die("open: " + st.error().message);
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    state_->lock()->mark_handshake_done();
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    rx_ = std::move(rx);
  }

  Value call(std::string_view method, Value params) {
    auto r = rpc::handle_request(state_, out_, method, std::move(params));
    if (!r) die(std::string(method) + ": " + r.error().to_json_text());
    return std::move(*r);
  }

  const state::SharedStateHandle& state() const { return state_; }

 private:
  state::SharedStateHandle state_;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver rx_;
};

std::string at(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02d.000Z", i / 3600, (i / 60) % 60,
                i % 60);
  return buf;
}

std::string content(int i) {
  std::string s = "message " + std::to_string(i) + " ";
  while (s.size() < kContentBytes) s += "lorem ipsum dolor sit amet ";
  s.resize(kContentBytes);
  return s;
}

Value import_params(int run) {
  Value messages = Value::array();
  for (int i = 0; i < kMessages; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", content(i)},
                        {"createdAt", at(i)}});
  }
  // A plug-in of its own per run keeps the import rate window out of the figures.
  return {{"pluginId", "bench.plugin." + std::to_string(run)},
          {"source", "bench"},
          {"externalId", "ext"},
          {"title", "Bench"},
          {"createdAt", at(0)},
          {"updatedAt", at(kMessages)},
          {"messages", std::move(messages)}};
}

std::vector<sessions::UiMessage> ui_messages() {
  std::vector<sessions::UiMessage> out;
  for (int i = 0; i < kMessages; ++i) {
    sessions::UiMessage m;
    m.id = text::new_uuid_v4();
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = content(i);
    m.created_at = at(i);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  fs::path root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--runs=")) {
      runs = std::atoi(a.c_str() + 7);
    } else {
      root = a;
    }
  }
  const bool own = root.empty();
  if (own) {
    char tmpl[] = "/tmp/velt-bench-plugin-sessions-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = tmpl;
  }
  {
    Host host(root);
    std::printf("plug-in session methods: %d messages of %zu bytes, %d runs\n", kMessages,
                kContentBytes, runs);

    int run = 0;
    std::vector<Value> prepared;
    for (int i = 0; i < runs + 1; ++i) prepared.push_back(import_params(i));
    std::string last_session;
    Timing imp = bench::time_ms(runs, [&] {
      Value r = host.call("plugin.session.import", std::move(prepared[run]));
      if (r["imported"] != true) die("not imported");
      last_session = r["sessionId"];
      ++run;
    });
    // Message ids are unique across sessions: one prepared list per run.
    std::vector<std::vector<sessions::UiMessage>> lists;
    for (int i = 0; i < runs + 1; ++i) lists.push_back(ui_messages());
    size_t base_run = 0;
    Timing base = bench::time_ms(runs, [&] {
      sessions::SessionSummary summary;
      summary.id = text::new_uuid_v4();
      summary.title = "Bench";
      summary.created_at = at(0);
      summary.updated_at = at(kMessages);
      summary.thinking_level = "off";
      summary.mode = "agent";
      auto st = host.state()->lock();
      auto r = sessions::import_session(st->db, summary, lists[base_run++]);
      if (!r) die("baseline import: " + r.error().message);
      if (!*r) die("baseline import: not imported");
    });
    print("plugin.session.import (2,000 x 500 B)", imp,
          imp.p50 <= 200 ? "target <= 200 ms: met" : "target <= 200 ms: NOT met");
    print("baseline sessions::import_session", base);

    const std::string plugin = "bench.plugin." + std::to_string(run - 1);
    auto page = [&](const char* cursor) {
      Value p = {{"pluginId", plugin}, {"sessionId", last_session}, {"limit", 100}};
      if (cursor != nullptr) p["cursor"] = cursor;
      return bench::time_ms(runs, [&] {
        Value r = host.call("plugin.session.listMessages", p);
        if (r["items"].size() != 100) die("short page");
      });
    };
    Timing first = page(nullptr);
    Timing last = page("1900");
    Timing read = bench::time_ms(runs, [&] {
      auto st = host.state()->lock();
      auto r = transcripts::read_transcript(st->db.root, last_session);
      if (!r || r->size() != kMessages) die("read");
    });
    print("plugin.session.listMessages first 100", first,
          first.p50 <= 10 ? "target <= 10 ms: met" : "target <= 10 ms: NOT met");
    print("plugin.session.listMessages last 100", last,
          last.p50 <= 10 ? "target <= 10 ms: met" : "target <= 10 ms: NOT met");
    print("baseline transcripts::read_transcript (whole file)", read);
  }
  if (own) fs::remove_all(root);
  return 0;
}
