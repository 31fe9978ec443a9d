// Subagent listing cost against the file work it cannot avoid.
//
// Writes 1,000 hand-written subagent documents (about 1 KiB each, with tools, a model, fallback
// models, a thinking level and maxTokens) into a temporary global subagents folder, then
// measures in one run:
//   agents.list   through rpc::handle_request (gate, state lock, listing, reading and parsing
//                 every document, enable state, prune, sort, the answer value);
//   baseline      listing the folder and reading every document.
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time. Target: the p50 ratio at
// most 2.0.
//
//   bench_subagents [--runs N]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/dir.h"
#include "platform/file.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "subagent_documents.h"
#include "timing.h"
#include "fail.h"

namespace {

using bench::die;

namespace fs = std::filesystem;
using bench::Timing;

void print(const char* what, const Timing& t) {
  std::printf("  %-44s p50 %8.3f ms  p90 %8.3f ms  cpu %8.3f ms\n", what, t.p50, t.p90, t.cpu_p50);
}

// What any listing must do at least: list the folder and read each document.
size_t walk(const fs::path& folder) {
  size_t bytes = 0;
  auto listing = platform::list_dir(folder);
  if (!listing) die("list");
  for (const auto& e : listing->entries)
    if (auto text = platform::read_file(folder / e.name)) bytes += text->size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 41;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  std::string tmpl = (fs::temp_directory_path() / "velt-bench-subagents-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path root = tmpl;
  ::setenv("QUOR_AGENT_AGENTS_DIR", (root / "global").c_str(), 1);
  const fs::path folder = root / "global" / "subagents";
  if (!bench::write_subagent_documents(folder)) die("write");
  fs::create_directories(root / "data");

  bool met = false;  // reported, not an exit status: ./dev bench runs every benchmark
  {
    auto st = state::AppState::open(root / "data");
    if (!st) die("open: " + st.error().message);
    auto shared = std::make_shared<state::SharedState>(std::move(*st));
    auto [out, out_rx] = runtime::make_queue<std::string>();
    rpc::handle_request(shared, out, "app.handshake", nlohmann::json{{"protocolVersion", 11}});

    size_t listed = 0, bytes = 0;
    const Timing list = bench::time_ms(runs, [&] {
      auto r = rpc::handle_request(shared, out, "agents.list", nlohmann::json::object());
      if (!r) die("agents.list: " + r.error().message);
      listed = (*r)["subagents"].size();
    });
    const Timing baseline = bench::time_ms(runs, [&] { bytes = walk(folder); });
    if (listed != 1000 || bytes == 0) die("unexpected counts");

    const double ratio = list.p50 / baseline.p50;
    met = ratio <= 2.0;
    std::printf("agents.list of 1,000 hand-written subagents (%d rounds)\n", runs);
    print("agents.list through rpc::handle_request", list);
    print("baseline: list the folder, read each document", baseline);
    std::printf("  ratio p50 %.2fx (target <= 2x): %s\n", ratio, met ? "met" : "NOT MET");
  }
  platform::remove_tree(root);
  return 0;
}
