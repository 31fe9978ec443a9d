// configSync.reject and configSync.approve in process, over a staged bundle stored in a real
// data root: what pending.bin and the stored configuration hold after each answer.
#include <gtest/gtest.h>

#include "common/files.h"
#include "config_sync/engine/handlers.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

namespace ch = config_sync::engine::handlers;

// A server needing approval; as a deletion, the tombstone the merge makes of it (the digest of
// what it deletes, no resources).
cd::PortableEntity mcp(const std::string& id, const std::string& text, bool deleted = false) {
  cd::PortableEntity e = cd::entity("mcp", id, id, {{"text", text}}, true, false, false, {});
  e.deleted = deleted;
  return e;
}

ce::PendingApproval waiting(const std::string& approval_id, cd::PortableEntity e) {
  return ce::PendingApproval{approval_id, std::move(e), "securityChange", false};
}

// A staged bundle of three approvals, the second for a deletion.
ce::PendingBundle three_waiting() {
  ce::PendingBundle b;
  b.manifest.revision_id = "rev-1";
  b.manifest.created_at = "2026-12-14T02:00:00+00:00";
  b.manifest.entities = {mcp("one", "1"), mcp("two", "2", true), mcp("three", "3")};
  b.approvals = {waiting("00000000-0000-4000-8000-000000000001", mcp("one", "1")),
                 waiting("00000000-0000-4000-8000-000000000002", mcp("two", "2", true)),
                 waiting("00000000-0000-4000-8000-000000000003", mcp("three", "3"))};
  b.journal_state = std::string(ce::kJournalStaged);
  b.remote_revision_id = "rev-1";
  return b;
}

json::Value answer(const ce::PendingApproval& a) {
  return {{"approvalId", a.approval_id}, {"digest", a.entity.digest}};
}

TEST(RejectApproval, RewritesTheBundleWithTheOthersKeptAndTheLastDeletesIt) {
  Device d("reject", "http://127.0.0.1:9/", ce::RemoteMode::Strict);
  const ce::PendingBundle staged = three_waiting();
  d.store_pending(staged);
  const fs::path file = d.root() / "config-sync" / std::string(ce::kPendingFile);

  // The deletion first: the others stay, in order, and nothing else of the bundle changes.
  auto r = ch::reject(d.handle(), answer(staged.approvals[1]), d.outgoing(), d.model);
  ASSERT_TRUE(r) << r.error().message;
  auto left = d.pending();
  ASSERT_TRUE(left);
  ce::PendingBundle expected = staged;
  expected.approvals.erase(expected.approvals.begin() + 1);
  EXPECT_EQ(*left, expected);
  // A deletion is remembered by the tombstone's own digest, not the digest it deletes.
  const auto& two = staged.approvals[1].entity;
  EXPECT_EQ(d.config().dismissed.at("mcp:two"), ce::dismissal_digest(two));
  EXPECT_NE(d.config().dismissed.at("mcp:two"), two.digest);
  EXPECT_EQ(r->at("pendingApprovals").size(), 2u);
  EXPECT_EQ(d.notifications().size(), 1u);

  // A stale digest changes nothing, file bytes included.
  const std::string bytes = test_files::read(file);
  const ce::StoredConfig before = d.config();
  json::Value stale = answer(staged.approvals[0]);
  stale["digest"] = std::string(64, '0');
  auto refused = ch::reject(d.handle(), stale, d.outgoing(), d.model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_CONFLICT: approval digest is stale");
  EXPECT_EQ(test_files::read(file), bytes);
  EXPECT_EQ(d.config(), before);
  EXPECT_TRUE(d.notifications().empty());

  ASSERT_TRUE(ch::reject(d.handle(), answer(staged.approvals[2]), d.outgoing(), d.model));
  left = d.pending();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->approvals.size(), 1u);
  EXPECT_EQ(left->approvals[0], staged.approvals[0]);

  ASSERT_TRUE(ch::reject(d.handle(), answer(staged.approvals[0]), d.outgoing(), d.model));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(d.config().dismissed.size(), 3u);
  auto gone = ch::reject(d.handle(), answer(staged.approvals[0]), d.outgoing(), d.model);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "CONFIG_SYNC_INVALID: approval is no longer pending");
}

}  // namespace
}  // namespace sync_test
