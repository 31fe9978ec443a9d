// The public sync state against the capture it cannot avoid, in the same run.
//
// Writes 1,000 subagent documents (about 1 KiB each) into a temporary global subagents folder,
// configures sync on a temporary data root (vault key kept, a last successful sync and a last
// local digest stored, no pending bundle: the state then needs both the preview and the
// local-change test) and measures in alternating rounds:
//   public_state  loading the configuration and the key, looking for pending.bin, the capture,
//                 the preview, the snapshot digest and the state value;
//   capture       one capture of the same configuration.
// The capture here reads the subagents domain through the registry (listing, reading and
// parsing every document) and builds its entities with their digests, standing in for the
// model's capture of that domain. Prints p50 and p90 wall-clock and the p50 of this thread's CPU
// time. Target: the p50 ratio at most 1.2.
//
//   bench_public_state [--runs N]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config_sync/digest.h"
#include "config_sync/domains.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/public_state.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "app/state.h"
#include "text/base64.h"
#include "text/uuid.h"
#include "timestamps.h"
#include "subagent_documents.h"
#include "timing.h"
#include "fail.h"

namespace {

using bench::die;

namespace fs = std::filesystem;
namespace cd = config_sync::domains;
namespace ce = config_sync::engine;
using bench::Timing;

void print(const char* what, const Timing& t) {
  std::printf("  %-44s p50 %8.3f ms  p90 %8.3f ms  cpu %8.3f ms\n", what, t.p50, t.p90, t.cpu_p50);
}

// The subagents domain captured through its registry.
class SubagentCapture : public ce::SyncModel {
 public:
  Result<cd::LocalSnapshot> capture(state::AppState& st, const config_sync::crypto::Key&,
                                    const cd::CategorySelection& selection,
                                    const ce::StoredConfig&) override {
    cd::LocalSnapshot snap;
    snap.manifest.revision_id = text::new_uuid_v4();
    snap.manifest.created_at = db::now_rfc3339_offset();
    if (!selection.is_selected("subagents")) return snap;
    auto records = st.subagents.scan();
    if (!records) return fail(std::move(records.error()));
    // One listing, then each listed document read once: looking each one up by identifier
    // would list the folder again per subagent.
    for (const auto& r : *records) {
      auto body = platform::read_file(r.document);
      if (!body) return fail(std::move(body.error()));
      json::Value payload = {{"id", r.id},
                             {"description", r.description},
                             {"tools", r.tools},
                             {"fallbackModels", r.fallback_models},
                             {"body", std::move(*body)}};
      if (r.model) payload["model"] = *r.model;
      if (r.thinking_level) payload["thinkingLevel"] = *r.thinking_level;
      if (r.max_tokens) payload["maxTokens"] = *r.max_tokens;
      snap.manifest.entities.push_back(
          cd::entity("subagents", r.id, r.name, std::move(payload), false, false, false, {}));
    }
    cd::sort_by_entity_key(snap.manifest.entities);
    return snap;
  }
  Status recover_import_journal(state::AppState&, const ce::StoredConfig&,
                                const config_sync::crypto::Key&, const ce::PendingBundle&) override {
    return {};
  }
};

ce::StoredConfig configured(const std::string& vault_id) {
  ce::StoredConfig c;
  c.format = std::string(ce::kConfigFormat);
  c.version = ce::kConfigVersion;
  c.endpoint = "https://dav.example.test/dav";
  c.device_label = "Bench";
  c.device_id = text::new_uuid_v4();
  c.enabled = true;
  c.vault_id = vault_id;
  c.vault_header.format = std::string(config_sync::crypto::kVaultFormat);
  c.vault_header.version = config_sync::crypto::kVaultVersion;
  c.vault_header.vault_id = vault_id;
  c.vault_header.cipher = std::string(config_sync::crypto::kVaultCipher);
  c.vault_header.kdf.algorithm = std::string(config_sync::crypto::kKdfAlgorithm);
  c.vault_header.kdf.memory_kib = config_sync::crypto::kDefaultMemoryKib;
  c.vault_header.kdf.iterations = config_sync::crypto::kDefaultIterations;
  c.vault_header.kdf.parallelism = config_sync::crypto::kDefaultParallelism;
  c.vault_header.kdf.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  c.vault_header.wrap_nonce = "AAAAAAAAAAAAAAAA";
  c.vault_header.wrapped_key = std::string(64, 'A');
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  std::string tmpl = (fs::temp_directory_path() / "velt-bench-public-state-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path root = tmpl;
  ::setenv("QUOR_AGENT_AGENTS_DIR", (root / "global").c_str(), 1);
  if (!bench::write_subagent_documents(root / "global" / "subagents")) die("write");
  fs::create_directories(root / "data");

  {
    auto opened = state::AppState::open(root / "data");
    if (!opened) die("open: " + opened.error().message);
    state::AppState& st = *opened;
    SubagentCapture model;

    config_sync::crypto::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    ce::StoredConfig config = configured(text::new_uuid_v4());
    if (!st.secrets.set(ce::vault_key_ref(config.vault_id),
                        text::base64_encode(std::span<const uint8_t>(key))))
      die("key");
    auto first = model.capture(st, key, ce::selection(config), config);
    if (!first) die("capture: " + first.error().message);
    if (first->manifest.entities.size() != 1000) die("expected 1,000 subagents");
    config.last_success_at = db::now_instant();
    config.last_local_digest = cd::snapshot_digest(*first);
    if (!ce::save_config(st, config)) die("save");

    std::string status;
    size_t captured = 0;
    const auto [state_t, capture_t] = bench::time_pair_ms(
        runs,
        [&] {
          auto s = ce::public_state(st, model);
          if (!s) die("public_state: " + s.error().message);
          status = (*s)["status"];
        },
        [&] {
          auto snap = model.capture(st, key, ce::selection(config), config);
          if (!snap) die("capture: " + snap.error().message);
          captured = snap->manifest.entities.size();
        });
    if (status != "upToDate" || captured != 1000) die("unexpected state " + status);

    const double ratio = state_t.p50 / capture_t.p50;
    const bool met = ratio <= 1.2;
    std::printf("public_state over 1,000 subagents vs one capture (%d alternating rounds)\n", runs);
    print("public_state (preview and local-change test)", state_t);
    print("baseline: one capture", capture_t);
    std::printf("  ratio p50 %.2fx, cpu %.2fx (target <= 1.2x): %s\n", ratio,
                state_t.cpu_p50 / capture_t.cpu_p50, met ? "met" : "NOT MET");
  }
  platform::remove_tree(root);
  return 0;
}
