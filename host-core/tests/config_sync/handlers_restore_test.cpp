// configSync.restore in process, against a loopback Nephele server: refusals that reach no
// server, a restore staged while part of it needs approval, and a restore whose recovery point
// could not be stored here, which publishes nothing.
#include <gtest/gtest.h>

#include <iostream>

#include "config_sync/engine/handlers.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

namespace ch = config_sync::engine::handlers;

TEST(Restore, ARecoveryPointTooLargeToStorePublishesNothing) {
  std::string why;
  auto server = Server::start(test_webdav::Kind::kNephele, &why);
  if (!server) SKIP_WITHOUT_SERVER("WebDAV server cannot start: " << why);
  Device a("restore", server->url(), ce::RemoteMode::Strict);
  a.put("skills", "s1", Item{.label = "One"});
  ASSERT_TRUE(a.sync());
  const std::optional<std::string> first = server->head();
  ASSERT_TRUE(first);
  a.put("skills", "s1", Item{.label = "Two"});
  ASSERT_TRUE(a.sync());
  const std::optional<std::string> head = server->head();
  ASSERT_NE(head, first);

  // Unsynced here: a body whose capture, written as the recovery point's byte arrays, is far
  // beyond the local limit.
  a.put("subagents", "big", Item{.label = "Big", .body = std::string(20u << 20, 'z')});
  const auto revisions = server->names("revisions");
  const auto objects = server->names("objects");
  const ce::StoredConfig before = a.config();

  const json::Value params = {{"revisionId", *first}, {"acknowledgePropagation", true}};
  auto r = ch::restore(a.handle(), params, a.outgoing(), a.model);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  EXPECT_EQ(server->head(), head);
  EXPECT_EQ(server->names("revisions"), revisions);
  EXPECT_EQ(server->names("objects"), objects);
  EXPECT_EQ(a.config(), before);
  EXPECT_FALSE(fs::exists(a.root() / "config-sync" / "pending.bin"));
  for (const auto& e : fs::directory_iterator(a.root() / "config-sync"))
    EXPECT_FALSE(e.path().filename().string().starts_with("recovery-")) << e.path();
}

// Every refusal of the parameters or of this device's state comes before the first request; a
// revision the server lacks is read for, and nothing is written.
TEST(Restore, RefusalsReachNoServer) {
  auto w = World::make(test_webdav::Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  Device& a = *w->a;
  a.put("skills", "s1", Item{.label = "One"});
  ASSERT_TRUE(a.sync());
  const std::optional<std::string> head = w->server->head();
  ASSERT_TRUE(head);
  (void)w->requests();
  (void)a.notifications();

  const std::string invalid = "CONFIG_SYNC_INVALID: ";
  struct Case {
    json::Value params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"revisionId", *head}}, invalid + "restore propagation warning must be acknowledged"},
      {{{"revisionId", *head}, {"acknowledgePropagation", false}},
       invalid + "restore propagation warning must be acknowledged"},
      {{{"revisionId", *head}, {"acknowledgePropagation", "true"}},
       invalid + "restore propagation warning must be acknowledged"},
      {{{"revisionId", *head}, {"acknowledgePropagation", 1}},
       invalid + "restore propagation warning must be acknowledged"},
      {{{"acknowledgePropagation", true}}, invalid + "revisionId is required"},
      {{{"revisionId", 7}, {"acknowledgePropagation", true}}, invalid + "revisionId is required"},
      {{{"revisionId", "a/b"}, {"acknowledgePropagation", true}},
       invalid + "unsafe remote revision id"},
      {{{"revisionId", ".."}, {"acknowledgePropagation", true}},
       invalid + "unsafe remote revision id"},
      {{{"revisionId", ""}, {"acknowledgePropagation", true}},
       invalid + "unsafe remote revision id"},
      {json::Value::array({*head, true}),
       invalid + "restore propagation warning must be acknowledged"},
  };
  const ce::StoredConfig before = a.config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = ch::restore(a.handle(), c.params, a.outgoing(), a.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(w->requests().empty());
  }
  EXPECT_EQ(a.config(), before);
  EXPECT_TRUE(a.notifications().empty());

  // Locked: the stored vault key is gone.
  {
    auto g = a.shared().lock();
    ASSERT_TRUE(g->secrets.remove(ce::vault_key_ref(kVaultId)));
  }
  const json::Value valid = {{"revisionId", *head}, {"acknowledgePropagation", true}};
  auto locked = ch::restore(a.handle(), valid, a.outgoing(), a.model);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "CONFIG_SYNC_LOCKED: backup vault is locked");
  EXPECT_TRUE(w->requests().empty());
  {
    auto g = a.shared().lock();
    const auto key = vault_key();
    ASSERT_TRUE(g->secrets.set(ce::vault_key_ref(kVaultId),
                               text::base64_encode(std::span<const uint8_t>(key))));
  }

  // A revision the server lacks: read for, and nothing written.
  const json::Value missing = {{"revisionId", "00000000-0000-4000-8000-000000000000"},
                               {"acknowledgePropagation", true}};
  auto absent = ch::restore(a.handle(), missing, a.outgoing(), a.model);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "CONFIG_SYNC_REMOTE: referenced revision is missing");
  const auto seen = w->requests();
  EXPECT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_TRUE(r.starts_with("GET ") || r.starts_with("PROPFIND ")) << r;
  EXPECT_EQ(w->server->head(), head);
  EXPECT_FALSE(a.pending());
}

// Part of the restored revision needs approval: the whole restore waits as a staged bundle,
// published already, and is applied when that approval is answered.
TEST(Restore, StagedWhilePartOfItNeedsApproval) {
  std::string why;
  auto server = Server::start(test_webdav::Kind::kNephele, &why);
  if (!server) SKIP_WITHOUT_SERVER("WebDAV server cannot start: " << why);
  Device a("staged", server->url(), ce::RemoteMode::Strict);
  auto server_item = [](int v) {
    return Item{.label = "srv", .payload = {{"v", v}}, .requires_approval = true};
  };
  a.put("mcp", "srv", server_item(1));
  a.put("skills", "s", Item{.label = "s", .payload = {{"text", "one"}}});
  ASSERT_TRUE(a.sync());
  const std::string first = server->head().value();
  const cd::RevisionManifest restored = server->revision(first).value();
  a.put("mcp", "srv", server_item(2));
  a.put("skills", "s", Item{.label = "s", .payload = {{"text", "two"}}});
  ASSERT_TRUE(a.sync());
  const std::string second = server->head().value();
  const json::Value items_before = a.items();
  const ce::StoredConfig config_before = a.config();
  (void)a.notifications();

  auto r = ch::restore(a.handle(), {{"revisionId", first}, {"acknowledgePropagation", true}},
                       a.outgoing(), a.model);
  ASSERT_TRUE(r) << r.error().message;
  const std::string published = server->head().value();
  EXPECT_NE(published, second);
  const cd::RevisionManifest head = server->revision(published).value();
  EXPECT_EQ(head.parents, std::vector<std::string>{second});
  EXPECT_EQ(head.entities, restored.entities);

  // Staged: the restore revision with this device's state before it and one approval.
  auto staged = a.pending();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->journal_state, ce::kJournalStaged);
  EXPECT_EQ(staged->remote_revision_id, published);
  EXPECT_EQ(staged->manifest, head);
  ASSERT_TRUE(staged->local_before);
  EXPECT_EQ(staged->local_before->entities.size(), 2u);
  ASSERT_EQ(staged->approvals.size(), 1u);
  EXPECT_EQ(staged->approvals[0].entity.entity_id, "srv");
  EXPECT_EQ(staged->approvals[0].entity.payload, json::Value({{"v", 1}}));
  EXPECT_EQ(staged->approvals[0].reason, "securityChange");
  EXPECT_FALSE(staged->approvals[0].approved);
  EXPECT_EQ(r->at("pendingApprovals").size(), 1u);
  // Nothing of it is applied yet, the part that needs no approval included; the configuration
  // records the published revision as synced.
  EXPECT_EQ(a.items(), items_before);
  const ce::StoredConfig config = a.config();
  EXPECT_EQ(config.last_revision_id, published);
  EXPECT_NE(config.last_success_at, config_before.last_success_at);
  EXPECT_EQ(config.last_local_digest, config_before.last_local_digest);
  EXPECT_EQ(config.recovery_points.size(), 1u);
  EXPECT_FALSE(a.notifications().empty());

  // While it waits and nothing changes here, a run leaves the server alone.
  ASSERT_TRUE(a.sync());
  EXPECT_EQ(server->head(), published);
  EXPECT_EQ(a.pending(), staged);

  // Approving applies the whole restore and clears the bundle.
  auto approved = ch::approve(a.handle(),
                              {{"approvalId", staged->approvals[0].approval_id},
                               {"digest", staged->approvals[0].entity.digest}},
                              a.outgoing(), a.model);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_FALSE(a.pending());
  EXPECT_EQ(a.items().at("mcp:srv").at("payload"), json::Value({{"v", 1}}));
  EXPECT_EQ(a.items().at("skills:s").at("payload"), json::Value({{"text", "one"}}));
  EXPECT_EQ(a.config().last_revision_id, published);
}

}  // namespace
}  // namespace sync_test
