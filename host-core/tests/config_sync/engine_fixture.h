// A real application state (database and secret store in a temporary data root) and sample
// records for the tests of the stored sync configuration.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/files.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/vault.h"
#include "app/state.h"

namespace engine_test {

namespace ce = config_sync::engine;

// A vault header as configure would store it; made by hand, so no key derivation runs.
inline config_sync::crypto::VaultHeader sample_header(const std::string& vault_id) {
  config_sync::crypto::VaultHeader h;
  h.format = std::string(config_sync::crypto::kVaultFormat);
  h.version = config_sync::crypto::kVaultVersion;
  h.vault_id = vault_id;
  h.cipher = std::string(config_sync::crypto::kVaultCipher);
  h.kdf.algorithm = std::string(config_sync::crypto::kKdfAlgorithm);
  h.kdf.memory_kib = config_sync::crypto::kDefaultMemoryKib;
  h.kdf.iterations = config_sync::crypto::kDefaultIterations;
  h.kdf.parallelism = config_sync::crypto::kDefaultParallelism;
  h.kdf.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  h.wrap_nonce = "AAAAAAAAAAAAAAAA";
  h.wrapped_key = std::string(64, 'A');
  return h;
}

// Every optional field absent, the collections empty.
inline ce::StoredConfig minimal_config() {
  ce::StoredConfig c;
  c.format = std::string(ce::kConfigFormat);
  c.version = ce::kConfigVersion;
  c.endpoint = "https://dav.example.test/remote.php/dav";
  c.username = "";
  c.directory = "";
  c.device_label = "Laptop";
  c.device_id = "0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";
  c.categories = {{"credentials", false}, {"memory", false}, {"skills", true}};
  c.automatic_sync = true;
  c.enabled = true;
  c.vault_id = "7d1c6a0e-2f3b-4c5d-9e8f-0a1b2c3d4e5f";
  c.vault_header = sample_header(c.vault_id);
  return c;
}

// Every field set, times at each fraction precision.
inline ce::StoredConfig full_config() {
  ce::StoredConfig c = minimal_config();
  c.username = "alice";
  c.directory = "velt sync";
  c.remote_mode = ce::RemoteMode::AppendOnly;
  c.missing_object_status = 502;
  c.categories = {{"plugins", false}, {"application", true}, {"credentials", true}};
  c.include_secrets = true;
  c.include_memory = true;
  c.paused = true;
  c.last_run_at = db::Instant{1'700'000'000, 0};
  c.last_success_at = db::Instant{1'700'000'001, 123'000'000};
  c.last_revision_id = "rev-1";
  c.last_error = "CONFIG_SYNC_NETWORK: \xC3\xA9 down";
  c.last_error_code = "OFFLINE";
  c.last_local_digest = std::string(64, 'a');
  c.local_change_seen_at = db::Instant{1'700'000'002, 123'456'000};
  c.retry_count = 4'000'000'000u;
  c.next_retry_at = db::Instant{1'700'000'003, 123'456'789};
  c.project_mappings = {{"p2", "/home/a/two"}, {"p1", "/home/a/one"}};
  c.project_group_mappings = {{"g1", {"/b", "/a"}}};
  c.dismissed = {{"skills:x", std::string(64, 'b')}};
  c.plugin_intents = {{"plug.b", json::Value::parse(R"({"z":1,"a":[true,1.5,null]})")},
                      {"plug.a", json::Value(nullptr)}};
  c.recovery_points = {"recovery-b.bin", "recovery-a.bin"};
  return c;
}

class EngineState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::AppState::open(root_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    st_.emplace(std::move(*opened));
  }

  state::AppState& st() { return *st_; }

  // The stored text of the configuration row, or nullopt.
  std::optional<std::string> row_text() {
    auto t = st_->db.kv_get_text(ce::kConfigNamespace, ce::kConfigKey);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : std::nullopt;
  }

  void plant(const json::Value& v) {
    auto s = st_->db.kv_set(ce::kConfigNamespace, ce::kConfigKey, v);
    ASSERT_TRUE(s) << s.error().message;
  }

  test_files::TempDir root_{"velt-config-sync-engine"};
  std::optional<state::AppState> st_;
};

}  // namespace engine_test
