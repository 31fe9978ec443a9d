// Marketplace catalogue reading and writing against the generic JSON work on the same bytes.
//
// `market.search` and `market.getDetail` read the cached catalogue file on every call, and a
// refresh writes it back, so both must stay close to what merely parsing or pretty-printing the
// same JSON costs. Builds a catalogue of 1,000 entries with 5 versions each (about 4 MB of
// pretty text: display texts and read-mes on every entry; changelog, provenance, review and
// signature on the newest version), then measures in one run:
//   read    read_catalog of the text into records, against `parse`: the bare strict parse of
//           the same text into a generic value (json::parse);
//   write   write_catalog of the records, against `pretty`: the generic pretty writer
//           (json::to_pretty) of the parsed value.
// Each figure is the median of --runs rounds (default 21) after one warm-up round; the two
// sides of a comparison alternate round by round. Targets:
// read / parse <= 1.5, write / pretty <= 1.5, read < 40 ms.
//
//   bench_market_catalog [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "plugins/model/catalog.h"
#include "timing.h"

namespace {

namespace m = plugins::model;

m::MarketCatalogFile build_catalog() {
  m::MarketCatalogFile c;
  c.provider_id = "official";
  c.catalog_id = "official-main";
  c.name = "Official plug-ins";
  c.homepage = "https://plugins.example.test";
  c.updated_at = "2026-12-13T10:00:00Z";
  c.generated_at = "2026-12-13T10:00:01Z";
  c.policy_version = "2026-11";
  c.artifact_base_url = "https://cdn.example.test/artifacts/";
  const std::string readme =
      "# Plug-in\n\nA longer read-me with **Markdown**, a list:\n\n- one\n- two — déjà vu\n\n" +
      std::string(120, 'r') + "\n\n```json\n{\"key\": \"value\"}\n```\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "publisher" + std::to_string(i % 37) + ".plugin-" + std::to_string(i);
    m::MarketCatalogEntry e;
    e.id = id;
    e.name = "Plug-in " + std::to_string(i);
    e.description =
        "Does useful thing number " + std::to_string(i) + " for the agent and its user.";
    e.author = "Author " + std::to_string(i % 37);
    e.icon_url = "https://cdn.example.test/icons/" + id + ".png";
    e.categories = {"Productivity", i % 2 ? "Developer tools" : "Writing"};
    e.verified = i % 3 == 0;
    if (i % 5 == 0) e.trust = "community";
    e.publisher_id = "publisher" + std::to_string(i % 37);
    e.downloads = static_cast<uint64_t>(i) * 1234567u;
    e.homepage = "https://example.test/" + id;
    e.repository = "https://git.example.test/" + id;
    e.readme_markdown = readme;
    e.i18n = m::PluginDisplayI18nMap{
        {"en", {e.name, e.description, "Reads files in the workspace."}},
        {"zh-CN", {"插件 " + std::to_string(i), "为智能体做有用的事情。", "读取工作区中的文件。"}}};
    e.safety_notes = "Reads files in the workspace.";
    for (int k = 0; k < 5; ++k) {
      m::MarketVersion v;
      v.version = "1." + std::to_string(k) + ".0";
      v.published_at = "2026-1" + std::to_string(k % 3) + "-01T00:00:00Z";
      v.shasum = std::string(64, static_cast<char>('a' + k));
      v.url = "packages/" + id + "-" + v.version + ".tarnplug";
      v.size_bytes = 100000u + static_cast<uint64_t>(i * 5 + k);
      v.permissions = {"fs.read", "network", "ui.panel"};
      v.yanked = k == 1;
      if (v.yanked) v.yanked_reason = "Withdrawn after a crash report";
      if (k == 4) {
        v.changelog = "Fixes and improvements in release " + v.version + ".";
        v.min_quor_agent = "0.0.1";
        v.provenance = m::MarketProvenance{.source_repository = "https://git.example.test/" + id,
                                           .source_commit = std::string(40, 'c')};
        v.review = m::MarketReview{"approve", "low", "2026-11", "2026-12-02T00:00:00Z"};
        v.signature = std::string(88, 's');
        v.signature_alg = "ed25519";
        v.key_id = "key-2026";
      }
      e.versions.push_back(std::move(v));
    }
    c.plugins.push_back(std::move(e));
  }
  return c;
}

// Times `a` and `b` in alternate rounds (one warm-up of each first).
std::pair<bench::Timing, bench::Timing> paired(int runs, const std::function<void()>& a,
                                               const std::function<void()>& b) {
  std::vector<double> ta, tb, ca, cb;
  auto once = [](const std::function<void()>& fn, std::vector<double>& wall,
                 std::vector<double>& cpu) {
    const double c = bench::thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    fn();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    cpu.push_back(bench::thread_cpu_ms() - c);
  };
  a();
  b();
  for (int i = 0; i < runs; ++i) {
    once(a, ta, ca);
    once(b, tb, cb);
  }
  auto summary = [](std::vector<double> wall, std::vector<double> cpu) {
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return bench::Timing{wall[wall.size() / 2], wall[wall.size() * 9 / 10], cpu[cpu.size() / 2]};
  };
  return {summary(ta, ca), summary(tb, cb)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  const std::string text = m::write_catalog(build_catalog());
  auto records = m::read_catalog(text);
  auto parsed = json::parse(text);
  if (!records || !parsed) {
    std::fprintf(stderr, "catalogue does not read back\n");
    return 1;
  }
  size_t sink = 0;
  // The two sides of each comparison run in alternate rounds, so a change in the machine's load
  // during the run falls on both alike.
  const auto [parse, read] = paired(
      runs,
      [&] {
        auto v = json::parse(text);
        sink += v ? v->size() : 0;
      },
      [&] {
        auto r = m::read_catalog(text);
        sink += r ? r->plugins.size() : 0;
      });
  const auto [pretty, write] = paired(
      runs, [&] { sink += json::to_pretty(*parsed).size(); },
      [&] { sink += m::write_catalog(*records).size(); });

  std::printf("catalogue: %zu entries x 5 versions, %.2f MB (median of %d rounds; %zu)\n",
              records->plugins.size(), static_cast<double>(text.size()) / 1e6, runs, sink % 10);
  std::printf("%-28s %8.3f ms  (cpu %.3f)\n", "parse (json::parse)", parse.p50, parse.cpu_p50);
  std::printf("%-28s %8.3f ms  (cpu %.3f)  (target < 40 ms)\n", "read_catalog", read.p50,
              read.cpu_p50);
  std::printf("%-28s %8.2fx (cpu %.2fx)  (target <= 1.50x)\n", "read / parse", read.p50 / parse.p50,
              read.cpu_p50 / parse.cpu_p50);
  std::printf("%-28s %8.3f ms  (cpu %.3f)\n", "pretty (json::to_pretty)", pretty.p50,
              pretty.cpu_p50);
  std::printf("%-28s %8.3f ms  (cpu %.3f)\n", "write_catalog", write.p50, write.cpu_p50);
  std::printf("%-28s %8.2fx (cpu %.2fx)  (target <= 1.50x)\n", "write / pretty",
              write.p50 / pretty.p50, write.cpu_p50 / pretty.cpu_p50);
  return 0;
}
