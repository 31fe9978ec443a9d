// A configured device for the apply tests: the capture fixture's state with a stored sync
// configuration (so the sealed base and pending files can be written), and helpers that build
// remote entities and bundles as another device's capture and merge would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "config_sync/digest.h"
#include "config_sync/engine/apply/apply.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/engine/local_state.h"
#include "engine_fixture.h"

namespace apply_test {

using namespace capture_test;
namespace ce = config_sync::engine;
namespace ca = config_sync::engine::apply;

inline json::Value parse(std::string_view text) { return json::Value::parse(text); }

// The tombstone the merge makes of a version: the same digest, no resources.
inline cd::PortableEntity tombstone(cd::PortableEntity e) {
  e.deleted = true;
  e.resource_ids.clear();
  return e;
}

inline cd::RevisionManifest manifest_of(std::vector<cd::PortableEntity> entities,
                                        std::string id = "remote-rev") {
  cd::RevisionManifest m;
  m.revision_id = std::move(id);
  m.created_at = "2026-12-01T10:00:00+00:00";
  cd::sort_by_entity_key(m.entities = std::move(entities));
  return m;
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ApplyTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    config_ = engine_test::minimal_config();
    config_.categories = {};
    ASSERT_TRUE(ce::save_config(st(), config_));
  }

  ce::PendingBundle bundle_of(std::vector<cd::PortableEntity> entities,
                              std::map<std::string, std::vector<uint8_t>> resources = {}) {
    ce::PendingBundle b;
    b.manifest = manifest_of(std::move(entities));
    for (const auto& [id, v] : resources) b.manifest.resource_ids.push_back(id);
    b.resources = std::move(resources);
    b.journal_state = std::string(ce::kJournalApplying);
    b.remote_revision_id = "remote-head";
    return b;
  }

  // The device as the engine would capture it (items an apply stored in a changed form
  // presented as the versions applied).
  cd::LocalSnapshot snapshot() {
    auto s = ce::host_model().capture(st(), test_key(), ce::selection(config_), config_);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : cd::LocalSnapshot{};
  }

  // The local manifest as the engine would capture it before merging.
  cd::RevisionManifest local() { return snapshot().manifest; }

  // The device as its owners read it, nothing presented.
  cd::LocalSnapshot read_as_is() {
    auto s = ci::capture(st(), test_key(), ce::selection(config_), config_.include_secrets,
                         config_.plugin_intents,
                         cd::ProjectIdentityOverrides::from_mappings(
                             config_.project_mappings, config_.project_group_mappings));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : cd::LocalSnapshot{};
  }

  Status run(const ce::PendingBundle& b, const cd::RevisionManifest& before,
             const cd::RevisionManifest* base = nullptr, ca::ApplyReport* report = nullptr,
             ca::ApplyOptions options = {}) {
    return ca::apply_bundle_locked(st(), config_, test_key(), base, before, b, options, report);
  }

  std::optional<ce::PendingBundle> pending() {
    auto p = ce::load_pending(st(), test_key());
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::nullopt;
  }
  std::optional<cd::RevisionManifest> base() {
    auto b = ce::load_base(st(), test_key());
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : std::nullopt;
  }

  ce::StoredConfig config_;
};

inline const cd::PortableEntity* find_in(const cd::RevisionManifest& m, std::string_view domain,
                                         std::string_view id) {
  for (const auto& e : m.entities)
    if (e.domain == domain && e.entity_id == id) return &e;
  return nullptr;
}

}  // namespace apply_test
