// Pending approvals: which merged entities wait for consent and why, and the key helpers.
#include "config_sync/engine/approvals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/local_state_fixture.h"
#include "text/uuid.h"

namespace engine_approvals_test {

namespace {

using namespace engine_test;
using cd::PortableEntity;
using cd::RevisionManifest;

struct Flags {
  bool approval = false;
  bool secret = false;
  bool mapping = false;
};

PortableEntity make(const std::string& domain, const std::string& id, int version,
                    Flags f = {}) {
  return cd::entity(domain, id, id, json::Value{{"v", version}}, f.approval, f.secret, f.mapping,
                    {});
}

PortableEntity tombstone_of(PortableEntity e) {
  e.deleted = true;
  e.resource_ids.clear();
  return e;
}

PortableEntity renamed(PortableEntity e, const std::string& suffix) {
  e.entity_id += suffix;
  return e;
}

RevisionManifest manifest(std::vector<PortableEntity> entities) {
  return sample_manifest("m", std::move(entities));
}

// "domain/id:reason" of each approval, in order.
std::vector<std::string> summary(const ce::PendingBundle& b) {
  std::vector<std::string> out;
  for (const auto& a : b.approvals) {
    out.push_back(a.entity.domain + "/" + a.entity.entity_id + ":" + a.reason);
  }
  return out;
}

TEST(PendingApprovals, WhoWaitsAndWhy) {
  const Flags approve{.approval = true};
  const Flags secret{.approval = true, .secret = true};
  const Flags mapped{.mapping = true};
  const auto edit = make("mcp", "m", 1, approve);
  const auto edit2 = make("mcp", "m", 2, approve);
  const auto plain = make("skills", "s", 1);
  const auto plain2 = make("skills", "s", 2);

  struct Case {
    const char* name;
    std::optional<RevisionManifest> base;
    RevisionManifest local;
    std::optional<RevisionManifest> remote;
    std::vector<PortableEntity> merged;
    std::vector<config_sync::merge::MergeConflict> conflicts;
    std::map<std::string, std::string> dismissed;
    std::map<std::string, bool> categories;
    std::vector<std::string> expected;
  };
  const auto c = [](const PortableEntity& e) {
    return config_sync::merge::MergeConflict{e.domain, e.entity_id, e.label, e.digest, e.digest,
                                             "same-merge-unit-changed-on-both-devices"};
  };
  const std::vector<Case> cases = {
      {"first sync: consent needed waits as newDevice, even with a mapping; others pass",
       std::nullopt, manifest({}),
       manifest({edit, make("projects", "p", 1, {.approval = true, .mapping = true}), plain}),
       {edit, make("projects", "p", 1, {.approval = true, .mapping = true}), plain}, {}, {}, {},
       {"mcp/m:newDevice", "projects/p:newDevice"}},
      {"first sync: an entity already here in that version does not wait", std::nullopt,
       manifest({edit}), manifest({edit}), {edit}, {}, {}, {}, {}},
      {"no remote: only conflicts can wait", manifest({edit}), manifest({edit2}), std::nullopt,
       {edit2, make("projects", "q", 1, mapped)}, {}, {}, {}, {}},
      {"remote edit of an approval entity", manifest({edit}), manifest({edit}), manifest({edit2}),
       {edit2}, {}, {}, {}, {"mcp/m:securityChange"}},
      {"secret-bearing: dependency; mapping: mapping",
       manifest({make("providers", "k", 1, secret), make("projects", "p", 1, mapped)}),
       manifest({make("providers", "k", 1, secret), make("projects", "p", 1, mapped)}),
       manifest({make("providers", "k", 2, secret), make("projects", "p", 2, mapped)}),
       {make("projects", "p", 2, mapped), make("providers", "k", 2, secret)}, {}, {}, {},
       {"projects/p:mapping", "providers/k:dependency"}},
      {"unchanged here, even when listed among the conflicts", manifest({edit}), manifest({edit2}),
       manifest({edit2}), {edit2}, {c(edit2)}, {}, {}, {}},
      {"conflict copies wait even without approval; a copy already here does not",
       manifest({plain}), manifest({plain2}), manifest({make("skills", "s", 3)}),
       {renamed(plain2, ":local"), renamed(make("skills", "s", 3), ":remote")}, {c(plain)}, {},
       {}, {"skills/s:local:conflict", "skills/s:remote:conflict"}},
      {"a conflict copy already here in that version does not wait", manifest({plain}),
       manifest({plain2, renamed(make("skills", "s", 3), ":remote")}),
       manifest({make("skills", "s", 3)}),
       {renamed(plain2, ":local"), renamed(make("skills", "s", 3), ":remote")}, {c(plain)}, {},
       {}, {"skills/s:local:conflict"}},
      {"deselected category never waits", manifest({edit}), manifest({edit}), manifest({edit2}),
       {edit2}, {}, {}, {{"mcp", false}}, {}},
      {"dismissed digest stays dismissed", manifest({edit}), manifest({edit}), manifest({edit2}),
       {edit2}, {}, {{"mcp:m", edit2.digest}}, {}, {}},
      {"a new digest after a dismissal waits", manifest({edit}), manifest({edit}),
       manifest({edit2}), {edit2}, {}, {{"mcp:m", edit.digest}}, {}, {"mcp/m:securityChange"}},
      {"approvals in merged order, no-consent entities between them",
       manifest({edit, plain, make("providers", "k", 1, secret)}),
       manifest({edit, plain, make("providers", "k", 1, secret)}),
       manifest({edit2, plain2, make("providers", "k", 2, secret)}),
       {edit2, make("providers", "k", 2, secret), plain2}, {}, {}, {},
       {"mcp/m:securityChange", "providers/k:dependency"}},
      // A remote deletion of an item unchanged here keeps its digest: it still counts as a
      // remote change, and it waits for consent like an edit would.
      {"remote deletion of an approval entity waits", manifest({edit}), manifest({edit}),
       manifest({tombstone_of(edit)}), {tombstone_of(edit)}, {}, {}, {},
       {"mcp/m:securityChange"}},
      {"turning down the live version does not hide its deletion", manifest({edit}),
       manifest({edit}), manifest({tombstone_of(edit)}), {tombstone_of(edit)}, {},
       {{"mcp:m", edit.digest}}, {}, {"mcp/m:securityChange"}},
      {"a dismissed deletion stays dismissed", manifest({edit}), manifest({edit}),
       manifest({tombstone_of(edit)}), {tombstone_of(edit)}, {},
       {{"mcp:m", ce::dismissal_digest(tombstone_of(edit))}}, {}, {}},
      {"a deletion already made here does not wait", manifest({edit}),
       manifest({tombstone_of(edit)}), manifest({tombstone_of(edit)}), {tombstone_of(edit)}, {},
       {}, {}, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ce::StoredConfig config = minimal_config();
    config.categories = t.categories;
    config.dismissed = t.dismissed;
    config_sync::merge::MergeResult merged{t.merged, t.conflicts};
    auto bundle = ce::build_pending(config, t.base ? &*t.base : nullptr, t.local,
                                    t.remote ? &*t.remote : nullptr, merged, "rev-9", {});
    EXPECT_EQ(summary(bundle), t.expected);
    for (const auto& a : bundle.approvals) {
      EXPECT_TRUE(text::is_uuid_v4_text(a.approval_id));
      EXPECT_FALSE(a.approved);
    }
  }
}

TEST(PendingApprovals, BundleCarriesTheWholeMerge) {
  const auto e1 = make("mcp", "m", 2, {.approval = true});
  const auto e2 = make("skills", "s", 1);
  const auto local = manifest({make("mcp", "m", 1, {.approval = true})});
  const auto remote = manifest({e1, e2});
  config_sync::merge::MergeResult merged{{e1, e2}, {}};
  auto b = ce::build_pending(minimal_config(), &local, local, &remote, merged, "rev-7",
                             {{"z", {1}}, {"a", {2}}});
  EXPECT_EQ(b.manifest.format, "velt-config-revision");
  EXPECT_EQ(b.manifest.version, 1u);
  EXPECT_EQ(b.manifest.revision_id, "rev-7");
  EXPECT_TRUE(b.manifest.parents.empty());
  EXPECT_TRUE(b.manifest.created_at.ends_with("+00:00")) << b.manifest.created_at;
  EXPECT_EQ(b.manifest.entities, merged.entities);
  EXPECT_EQ(b.manifest.resource_ids, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(b.local_before, local);
  EXPECT_EQ(b.resources.size(), 2u);
  EXPECT_EQ(b.journal_state, "staged");
  EXPECT_EQ(b.remote_revision_id, "rev-7");
  EXPECT_EQ(summary(b), std::vector<std::string>{"mcp/m:securityChange"});
}

TEST(PendingApprovals, DismissalDigestOfATombstoneIsItsOwn) {
  const auto live = make("mcp", "m", 1, {.approval = true});
  const auto gone = tombstone_of(live);
  EXPECT_EQ(ce::dismissal_digest(live), live.digest);
  EXPECT_EQ(gone.digest, live.digest);  // a tombstone keeps the digest of what it deletes
  EXPECT_NE(ce::dismissal_digest(gone), live.digest);
  EXPECT_EQ(ce::dismissal_digest(gone),
            cd::digest_entity("mcp", "m", true, true, false, false, gone.payload, {}));
  EXPECT_EQ(ce::dismissal_key(live), "mcp:m");
  EXPECT_TRUE(ce::same_version(live, live));
  EXPECT_FALSE(ce::same_version(live, gone));
}

TEST(PendingApprovals, KeyHelpers) {
  struct Case {
    const char* id;
    std::optional<std::string> base;
    const char* logical;
  };
  for (const auto& c : {Case{"a:remote", "a", "a"}, Case{"remote", std::nullopt, "remote"},
                        Case{":local", "", ""}, Case{"local", std::nullopt, "local"},
                        Case{":remote", "", ""}, Case{"x:local:remote", "x:local", "x:local"},
                        Case{"x:remote:local", "x:remote", "x:remote"},
                        Case{"plain", std::nullopt, "plain"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ce::conflict_base_id(c.id), c.base);
    EXPECT_EQ(ce::logical_entity_key(make("skills", c.id, 1)),
              (ce::EntityKey{"skills", c.logical}));
  }

  // Later entries win; logical keys fold the copies of a conflict together.
  const auto m = manifest({make("skills", "a", 1), make("skills", "a:local", 2),
                           make("skills", "a", 3), make("skills", "a:remote", 4)});
  const auto by_key = ce::manifest_map(&m);
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(by_key.at({"skills", "a"}).payload, json::Value({{"v", 3}}));
  const auto logical = ce::logical_manifest_map(&m);
  ASSERT_EQ(logical.size(), 1u);
  EXPECT_EQ(logical.at({"skills", "a"}).entity_id, "a:remote");
  EXPECT_TRUE(ce::manifest_map(nullptr).empty());
}

TEST(PendingApprovals, SelectedManifestsEqual) {
  const auto sel = cd::CategorySelection({{"mcp", false}});
  const auto a = manifest({make("skills", "s", 1), make("mcp", "m", 1)});
  struct Case {
    const char* name;
    std::optional<RevisionManifest> other;
    bool equal;
  };
  auto relabelled = make("skills", "s", 1);
  relabelled.label = "other label";
  auto reordered = manifest({make("mcp", "m", 9), make("skills", "s", 1)});
  reordered.revision_id = "other";
  reordered.created_at = "2020-01-01T00:00:00+00:00";
  reordered.resource_ids = {"r"};
  const std::vector<Case> cases = {
      {"same", a, true},
      {"differs only in a deselected category, order and manifest fields", reordered, true},
      {"label differs", manifest({relabelled}), false},
      {"missing entity", manifest({make("mcp", "m", 1)}), false},
      {"extra entity", manifest({make("skills", "s", 1), make("skills", "t", 1)}), false},
      {"tombstone", manifest({tombstone_of(make("skills", "s", 1))}), false},
      {"duplicate: the last counts",
       manifest({make("skills", "s", 5), make("skills", "s", 1)}), true},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RevisionManifest* other = c.other ? &*c.other : nullptr;
    EXPECT_EQ(ce::selected_manifests_equal(&a, other, sel), c.equal);
    EXPECT_EQ(ce::selected_manifests_equal(other, &a, sel), c.equal);
  }
  const auto only_mcp = manifest({make("mcp", "m", 1)});
  EXPECT_TRUE(ce::selected_manifests_equal(nullptr, &only_mcp, sel));
  EXPECT_TRUE(ce::selected_manifests_equal(nullptr, nullptr, sel));
}

TEST(PendingApprovals, ApprovalRecordReadsWithDefaults) {
  ce::PendingApproval a{"id-1", make("mcp", "m", 1), "conflict", true};
  const std::string text = ce::to_json_text(a);
  EXPECT_TRUE(text.starts_with(R"({"approvalId":"id-1","entity":{"domain":"mcp")")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"reason":"conflict","approved":true})")) << text;
  auto back = json::read_record<ce::PendingApproval>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, a);
  auto missing = json::read_record<ce::PendingApproval>(R"({"approvalId":"x","reason":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `entity`"))
      << missing.error().message;
}

}  // namespace

}  // namespace engine_approvals_test
