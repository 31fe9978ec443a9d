// `rpc.discover` against `app.getVersion` through the shipped host over its pipes.
//
// rpc.discover answers the whole protocol description (a few hundred KB); it is prepared once,
// so an answer should cost what writing its line and reading it back cost, not a rebuild. The two
// methods take turns in the same run, so each app.getVersion call follows a large answer.
//
//   bench_discover [--runs N]
//
// Prints the answer's size, p50/p90 of each method, and the ratio of the p50s.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fail.h"
#include "host_over_pipes.h"
#include "timing.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  fs::path dir = fs::temp_directory_path() / ("bench-discover-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  {
    bench::HostOverPipes host(dir / "data", dir / "home",
                              {"QUOR_AGENT_PLUGIN_MARKET_URL=http://127.0.0.1:9/catalog.json"});
    host.call("app.handshake", {{"protocolVersion", 11}});
    size_t size = 0;
    auto [discover, version] = bench::time_pair_ms(
        runs, [&] { size = host.call_raw("rpc.discover", nlohmann::json::object()).size(); },
        [&] { host.call_raw("app.getVersion", nlohmann::json::object()); });
    std::printf("rpc.discover answer: %zu bytes (line)\n", size);
    std::printf("rpc.discover    p50 %.3f ms  p90 %.3f ms\n", discover.p50, discover.p90);
    std::printf("app.getVersion  p50 %.3f ms  p90 %.3f ms\n", version.p50, version.p90);
    std::printf("ratio p50: %.1fx\n", discover.p50 / version.p50);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
