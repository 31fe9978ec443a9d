// MCP server listing cost against the file work it cannot avoid.
//
// Writes 1,000 definition files (half stdio with arguments and environment, half http with
// headers and a time limit) into a temporary global servers folder, then measures in one run:
//   mcp.list   `mcp.list` of the global level through rpc::handle_request (lock, scan, enable
//              state, sort, answer);
//   walk       listing the folder, reading every file and parsing it as a definition.
// Figures: wall-clock p50/p90 and the thread's CPU p50 over --runs rounds (default 41) after a
// warm-up round. Target: mcp.list at most 2.0 times the walk.
//
//   bench_mcp [--runs N]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "capabilities/mcp/records.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

void populate(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < 1000; ++i) {
    mcp_servers::McpConfig c;
    c.id = "server-" + std::to_string(i);
    c.label = "Server " + std::to_string(i);
    c.description = "Tools of server " + std::to_string(i) + " for the agent";
    if (i % 2 == 0) {
      c.transport = "stdio";
      c.command = "npx";
      c.args = {"-y", "@example/server-" + std::to_string(i), "--root", "/home/user/work"};
      c.env = {{"API_TOKEN", std::string(40, 't')}, {"LOG_LEVEL", "info"}};
    } else {
      c.transport = "http";
      c.url = "https://mcp" + std::to_string(i) + ".example.test/v1/mcp";
      c.headers = {{"Authorization", "Bearer " + std::string(40, 'h')}, {"X-Client", "desktop"}};
      c.timeout_seconds = 60;
    }
    platform::replace_file(dir / (c.id + ".json"), mcp_servers::write_config(c));
  }
}

// What any listing must do at least: list the folder, read and parse each file.
size_t walk(const fs::path& dir) {
  size_t parsed = 0;
  auto listing = platform::list_dir(dir);
  if (!listing) return 0;
  for (const auto& e : listing->entries) {
    auto text = platform::read_file(dir / e.name);
    if (text && mcp_servers::read_config(*text)) ++parsed;
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 41;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  char tmpl[] = "/tmp/velt-bench-mcp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  ::setenv("QUOR_AGENT_AGENTS_DIR", (root / "global").c_str(), 1);
  const fs::path servers = root / "global" / "servers";
  populate(servers);
  fs::create_directories(root / "data");

  int status = 0;
  {
    auto st = state::AppState::open(root / "data");
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().message.c_str());
      return 1;
    }
    auto shared = std::make_shared<state::SharedState>(std::move(*st));
    auto [out, out_rx] = runtime::make_queue<std::string>();
    rpc::handle_request(shared, out, "app.handshake", nlohmann::json{{"protocolVersion", 11}});

    size_t listed = 0, walked = 0;
    const bench::Timing list = bench::time_ms(runs, [&] {
      auto r = rpc::handle_request(shared, out, "mcp.list", nlohmann::json::object());
      if (!r) {
        std::fprintf(stderr, "mcp.list: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      listed = (*r)["servers"].size();
    });
    const bench::Timing base = bench::time_ms(runs, [&] { walked = walk(servers); });

    std::printf("mcp listed %zu, walked %zu (%d rounds)\n", listed, walked, runs);
    std::printf("%-22s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms\n", "mcp.list (1,000)",
                list.p50, list.p90, list.cpu_p50);
    std::printf("%-22s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms\n", "list+read+parse", base.p50,
                base.p90, base.cpu_p50);
    std::printf("%-22s wall %6.2fx  cpu %6.2fx  (target <= 2.00x)\n", "mcp.list / walk",
                list.p50 / base.p50, list.cpu_p50 / base.cpu_p50);
    if (listed != 1000 || walked != 1000) status = 1;
  }
  platform::remove_tree(root);
  return status;
}
