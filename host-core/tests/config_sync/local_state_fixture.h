// A configured data root for the tests of the local sync state and the public state: a stored
// configuration, the vault key in the secret store, and sample entities, manifests and bundles.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine_fixture.h"
#include "text/base64.h"

namespace engine_test {

namespace cd = config_sync::domains;

inline config_sync::crypto::Key key_of(uint8_t fill) {
  config_sync::crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

inline cd::PortableEntity sample_entity(const std::string& domain, const std::string& id,
                                        const std::string& payload_text = R"({"name":"x"})") {
  return cd::entity(domain, id, id + " label", json::Value::parse(payload_text), false, false,
                    false, {});
}

inline cd::RevisionManifest sample_manifest(const std::string& revision_id,
                                            std::vector<cd::PortableEntity> entities) {
  cd::RevisionManifest m;
  m.revision_id = revision_id;
  m.created_at = "2026-12-14T02:00:00+00:00";
  m.entities = std::move(entities);
  return m;
}

// A bundle with every field set.
inline ce::PendingBundle full_bundle() {
  ce::PendingBundle b;
  b.manifest = sample_manifest("rev-2", {sample_entity("skills", "a"), sample_entity("mcp", "b")});
  b.manifest.resource_ids = {"obj-1"};
  b.local_before = sample_manifest("local", {sample_entity("skills", "a", R"({"name":"y"})")});
  b.resources = {{"obj-1", {0, 255, 10}}, {"obj-0", {}}};
  b.approvals = {ce::PendingApproval{"6a1f0c2e-0b7d-4c1a-9e2f-3d4c5b6a7980",
                                     sample_entity("skills", "a"), "securityChange", true}};
  b.conflicts = {config_sync::merge::MergeConflict{"mcp", "b", "B", std::string(64, '1'),
                                                   std::string(64, '2'), "delete-versus-edit"}};
  b.journal_state = "applying";
  b.remote_revision_id = "rev-2";
  return b;
}

// EngineState with a configuration stored and its vault key kept on this device.
class LocalState : public EngineState {
 protected:
  void SetUp() override {
    EngineState::SetUp();
    config_ = minimal_config();
    ASSERT_TRUE(ce::save_config(st(), config_));
    key_ = key_of(7);
    ASSERT_TRUE(st().secrets.set(ce::vault_key_ref(config_.vault_id),
                                 text::base64_encode(std::span<const uint8_t>(key_))));
  }

  std::filesystem::path state_dir() { return st().data_root / "config-sync"; }

  ce::StoredConfig config_;
  config_sync::crypto::Key key_{};
};

}  // namespace engine_test
