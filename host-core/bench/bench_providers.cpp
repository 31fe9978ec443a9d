// Provider methods at scale, each against its baseline in the same run:
//   * `providers.list` of 100 providers with 32 model bindings and 16 headers each, through
//     rpc::handle_request (the gate, the state lock, the rows, one document parse per row, the
//     secret look-ups, the saved order and the result value), against selecting the same rows
//     and parsing each `config_json` once (target: at most 3x the baseline);
//   * `providers.cacheModels` of 1,000 discovered models for one provider through
//     rpc::handle_request (target < 30 ms), with the bare upsert transaction shown beside it.
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_providers [--only=list|cache] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/providers.h"
#include "json/reader.h"
#include "providers/repository.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "timestamps.h"
#include "in_process_host.h"
#include "timing.h"
#include "fail.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;

using json = nlohmann::json;

using bench::time_ms;
using bench::Timing;

void print(const char* what, const Timing& t) {
  std::printf("  %-58s p50 %8.3f ms  p90 %8.3f ms  cpu %8.3f ms\n", what, t.p50, t.p90, t.cpu_p50);
}

json provider_params(int n) {
  json models = json::array();
  for (int m = 0; m < 32; ++m) {
    models.push_back({{"id", "model-" + std::to_string(m)},
                      {"alias", "Model " + std::to_string(m)},
                      {"contextWindow", 200000u},
                      {"maxTokens", 32000u},
                      {"thinkingLevels", {"off", "low", "medium", "high"}},
                      {"defaultThinkingLevel", "medium"},
                      {"thinkingProtocol", "adaptive"},
                      {"contextWindowSource", "catalog"},
                      {"supportsImages", true}});
  }
  json headers = json::object();
  for (int h = 0; h < 16; ++h) {
    headers["X-Header-" + std::to_string(h)] = "value-" + std::to_string(h) + "-abcdefghijklmnop";
  }
  json p = {{"name", "Provider " + std::to_string(n)},
            {"baseUrl", "https://api" + std::to_string(n) + ".example/v1"},
            {"models", models},
            {"headers", headers},
            {"supportedThinkingLevels", {"low", "high"}},
            {"contextWindow", 200000u},
            {"temperature", 0.7}};
  if (n % 2 == 0) p["secretValue"] = "sk-" + std::to_string(n);
  return p;
}

using Host = bench::InProcessHost;

void bench_list(const fs::path& root) {
  Host host(root / "list");
  std::vector<std::string> ids;
  for (int n = 0; n < 100; ++n)
    ids.push_back(
        host.call("providers.create", provider_params(n))["provider"]["id"].get<std::string>());
  host.call("providers.reorder", {{"id", ids[99]}, {"targetId", ids[0]}, {"placement", "before"}});

  size_t listed = 0;
  size_t parsed = 0;
  const auto [rpc_list, baseline] = bench::time_pair_ms(
      50,
      [&] {
        json r = host.call("providers.list", json::object());
        listed = r["providers"].size();
      },
      [&] {
        auto st = host.state()->lock();
        auto rows = db::providers::list_rows(st->db, true);
        if (!rows) die(rows.error().message);
        parsed = 0;
        for (const auto& row : *rows) parsed += ::json::parse(*row.config_json).has_value();
      });
  if (listed != 100 || parsed != 100) die("unexpected counts");
  std::printf("providers.list, 100 providers x 32 bindings x 16 headers\n");
  print("providers.list through rpc::handle_request", rpc_list);
  print("baseline: select the rows, parse each config_json once", baseline);
  const double ratio = rpc_list.p50 / baseline.p50;
  std::printf("  ratio p50 %.2fx (target <= 3x): %s\n", ratio, ratio <= 3.0 ? "met" : "NOT MET");
}

void bench_cache(const fs::path& root) {
  Host host(root / "cache");
  const std::string id =
      host.call("providers.create", {{"name", "P"}})["provider"]["id"].get<std::string>();
  json models = json::array();
  for (int m = 0; m < 1000; ++m) {
    models.push_back({{"modelId", "vendor/model-" + std::to_string(m)},
                      {"displayName", "Model " + std::to_string(m)},
                      {"capabilities", {"tools", "vision"}},
                      {"contextWindow", 128000u}});
  }
  const json params = {{"providerId", id}, {"models", models}};
  size_t cached = 0;
  const Timing rpc_cache = time_ms(30, [&] {
    json r = host.call("providers.cacheModels", params);
    cached = r["cached"].get<size_t>();
  });
  std::vector<db::providers::DiscoveredModelRow> rows;
  for (const auto& m : models) {
    rows.push_back({m["modelId"].get<std::string>(), m["displayName"].get<std::string>(),
                    "[\"tools\",\"vision\"]", 128000});
  }
  const Timing bare = time_ms(30, [&] {
    auto st = host.state()->lock();
    if (!db::providers::upsert_discovered_models(st->db, id, rows, db::now_ms())) die("upsert");
  });
  if (cached != 1000) die("unexpected count");
  std::printf("providers.cacheModels, 1,000 models\n");
  print("providers.cacheModels through rpc::handle_request", rpc_cache);
  print("the bare upsert transaction", bare);
  std::printf("  target < 30 ms: %s\n", rpc_cache.p50 < 30.0 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  fs::path root;
  bool made = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else if (a.rfind("--", 0) == 0) {
      continue;  // options meant for other benchmarks of ./dev bench
    } else {
      root = a;
    }
  }
  if (root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "velt-bench-providers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    root = tmpl;
    made = true;
  }
  if (only.empty() || only == "list") bench_list(root);
  if (only.empty() || only == "cache") bench_cache(root);
  if (made) fs::remove_all(root);
  return 0;
}
