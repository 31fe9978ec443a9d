// configSync.restore in process, against a loopback Nephele server: a restore whose recovery
// point could not be stored here publishes nothing.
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
  if (!server) GTEST_SKIP() << "WebDAV server cannot start: " << why;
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

}  // namespace
}  // namespace sync_test
