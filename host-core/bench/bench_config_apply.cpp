// The apply of a 500-entity bundle on a fresh device: 100 projects (each mapped to a folder),
// 100 providers, 100 MCP server definitions, 100 skills with a package file, and 100 scheduled
// tasks in the mapped folders, as another device would have captured them.
//
// Each run builds a new data root, home and capability folder, stores the bundle as "applying"
// and times config_sync::engine::apply::apply_bundle, which holds the application state lock
// for the whole apply. Prints the time, p50 and p90 over the runs, and the number of captures
// the apply made. Target: the lock held at most 2 s.
//
//   bench_config_apply [--runs N] [--fresh | --whole]
//     default: the entity's domain is captured and kept until a write may change it;
//     --fresh: the entity's domain captured afresh before each entity;
//     --whole: every domain captured afresh before each entity.
// With BENCH_APPLY_DOMAINS set, also prints the time of one capture of each domain afterwards.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config_sync/capture/capture.h"
#include "config_sync/digest.h"
#include "config_sync/engine/apply/apply.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/local_state.h"
#include "platform/dir.h"
#include "app/state.h"
#include "text/uuid.h"
#include "device_state.h"
#include "fail.h"

namespace {

using bench::die;
using bench::check;

namespace fs = std::filesystem;
namespace cd = config_sync::domains;
namespace ce = config_sync::engine;
namespace ca = config_sync::engine::apply;

config_sync::crypto::Key key() {
  config_sync::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(3 * i + 1);
  return k;
}

ce::StoredConfig base_config() {
  ce::StoredConfig c;
  c.format = std::string(ce::kConfigFormat);
  c.version = ce::kConfigVersion;
  c.endpoint = "https://dav.example.test/";
  c.device_label = "Bench";
  c.device_id = text::new_uuid_v4();
  c.vault_id = text::new_uuid_v4();
  c.vault_header.vault_id = c.vault_id;
  return c;
}

// The bundle and the project mappings it needs on a device whose work folder is `work`.
ce::PendingBundle bundle_for(const fs::path& work, ce::StoredConfig& config) {
  std::vector<cd::PortableEntity> es;
  std::map<std::string, std::vector<uint8_t>> res;
  auto resource = [&](const std::string& text) {
    const std::string id = config_sync::crypto::object_id(key(), text);
    res[id] = std::vector<uint8_t>(text.begin(), text.end());
    return id;
  };
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    const std::string logical = "project:bench-" + n;
    const fs::path folder = work / ("project-" + n);
    fs::create_directories(folder);
    config.project_mappings[logical] = fs::canonical(folder).string();
    es.push_back(cd::entity("projects", "project:" + logical, "project-" + n,
                            {{"logicalId", logical}, {"name", "project-" + n}, {"pinned", false}},
                            true, false, true, {}));
    es.push_back(cd::entity("providers", "provider:p" + n, "Provider " + n,
                            {{"id", "p" + n},
                             {"name", "Provider " + n},
                             {"baseUrl", "https://api" + n + ".example.test/v1"},
                             {"portableApiKey", "sk-" + n}},
                            true, true, false, {}));
    es.push_back(cd::entity("mcp", "mcp:global:" + cd::stable_id("id", "global:s" + n), "s" + n,
                            {{"id", "s" + n},
                             {"label", "Server " + n},
                             {"level", "global"},
                             {"transport", "stdio"},
                             {"command", "run-" + n},
                             {"env", {{"TOKEN", "t" + n}}},
                             {"enabled", true}},
                            true, true, false, {}));
    const std::string body = resource("Do skill " + n + " well.\n" + std::string(400, 'x'));
    const std::string file = resource("Reference " + n);
    json::Value files = json::Value::array();
    files.push_back({{"path", "ref/notes.md"}, {"resourceId", file}});
    es.push_back(cd::entity("skills", "skill:" + cd::stable_id("skill", "global:k" + n), "k" + n,
                            {{"id", "k" + n},
                             {"name", "k" + n},
                             {"description", "Skill " + n},
                             {"level", "global"},
                             {"enabled", true},
                             {"bodyResourceId", body},
                             {"packageFiles", files}},
                            true, false, false, {body, file}));
    es.push_back(cd::entity("automation", "automation:t" + n, "Task " + n,
                            {{"id", "t" + n},
                             {"title", "Task " + n},
                             {"prompt", "Run " + n},
                             {"cadence", "manual"},
                             {"workspaceProjectLogicalId", logical}},
                            true, true, true, {}));
  }
  ce::PendingBundle b;
  b.manifest.revision_id = text::new_uuid_v4();
  b.manifest.created_at = "2026-12-14T00:00:00+00:00";
  cd::sort_by_entity_key(b.manifest.entities = std::move(es));
  for (const auto& [id, v] : res) b.manifest.resource_ids.push_back(id);
  b.resources = std::move(res);
  b.journal_state = std::string(ce::kJournalApplying);
  b.remote_revision_id = b.manifest.revision_id;
  return b;
}

struct Run {
  double ms = 0;
  size_t captures = 0;
};

Run one(const fs::path& base, bool whole, ca::CaptureMode mode) {
  auto shared = std::make_shared<state::SharedState>(bench::open_device(base));
  ce::StoredConfig config = base_config();
  ce::PendingBundle bundle = bundle_for(base / "work", config);
  cd::RevisionManifest before;
  {
    auto guard = shared->lock();
    check(ce::save_config(*guard, config), "save config");
    auto local = config_sync::domains::capture_impl::capture(
        *guard, key(), ce::selection(config), false, {},
        cd::ProjectIdentityOverrides::from_mappings(config.project_mappings, {}));
    check(local, "capture");
    before = local->manifest;
    bundle.local_before = before;
    check(ce::store_pending(*guard, key(), bundle), "store pending");
  }
  ca::ApplyReport report;
  ca::ApplyOptions options;
  options.capture = whole ? ca::CaptureMode::kWhole : mode;
  const auto start = std::chrono::steady_clock::now();
  {
    auto guard = shared->lock();
    check(ca::apply_bundle_locked(*guard, config, key(), nullptr, before, bundle, options, &report),
          "apply");
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (std::getenv("BENCH_APPLY_DOMAINS")) {
    auto guard = shared->lock();
    for (const char* d : {"projects", "providers", "mcp", "skills", "automation"}) {
      const auto t0 = std::chrono::steady_clock::now();
      auto c = config_sync::domains::capture_impl::capture_domain(
          *guard, d, key(), ce::selection(config), false, {},
          cd::ProjectIdentityOverrides::from_mappings(config.project_mappings, {}));
      check(c, "capture");
      std::printf(
          "    capture of %-10s %8.2f ms\n", d,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  size_t applied = 0;
  for (const auto& [k, d] : report.decisions) applied += d == ca::Decision::kApply;
  if (applied != bundle.manifest.entities.size())
    die("applied " + std::to_string(applied) + " of " +
        std::to_string(bundle.manifest.entities.size()));
  return {ms, report.captures};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool whole = false, fresh = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
    if (std::strcmp(argv[i], "--fresh") == 0) fresh = true;
  }
  std::vector<double> times;
  size_t captures = 0;
  for (int r = 0; r < runs; ++r) {
    char tmpl[] = "/tmp/velt-bench-apply-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    Run got = one(tmpl, whole, fresh ? ca::CaptureMode::kDomain : ca::CaptureMode::kDomainKept);
    (void)platform::remove_tree(tmpl);
    times.push_back(got.ms);
    captures = got.captures;
    std::printf("  run %d: %.1f ms holding the state lock, %zu captures\n", r + 1, got.ms,
                captures);
  }
  std::sort(times.begin(), times.end());
  const double p50 = times[times.size() / 2], p90 = times[times.size() * 9 / 10];
  std::printf("apply of a 500-entity bundle (%s)\n",
              whole   ? "every domain captured before each entity"
              : fresh ? "the entity's domain captured before each entity"
                      : "the entity's domain captured, kept until a write may change it");
  std::printf("  %-44s p50 %8.1f ms  p90 %8.1f ms  captures %zu\n", "state lock held", p50, p90,
              captures);
  std::printf("  target lock held <= 2000 ms: %s\n", p50 <= 2000.0 ? "met" : "NOT MET");
  return 0;
}
