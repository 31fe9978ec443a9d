// The sync run in process: devices with real data roots sharing one loopback WebDAV server
// (Nephele for strict mode, Apache for append-only mode), with a fault proxy in front of the
// device under test where the requests it makes matter.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "common/log_capture.h"
#include "common/wait.h"
#include "config_sync/engine/history.h"
#include "runtime/cancel.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

using test_webdav::Kind;

bool any_put(const std::vector<std::string>& requests) {
  return std::any_of(requests.begin(), requests.end(),
                     [](const std::string& r) { return r.starts_with("PUT "); });
}

// A subagent whose prompt is its one resource.
Item agent(const std::string& label, const std::string& body) {
  Item item;
  item.label = label;
  item.payload = {{"name", label}};
  item.body = body;
  return item;
}

Item skill(const std::string& text) {
  Item item;
  item.label = text;
  item.payload = {{"text", text}};
  return item;
}

ce::PendingBundle waiting_bundle() {
  ce::PendingBundle b;
  b.manifest.revision_id = "waiting";
  b.manifest.created_at = "2026-12-14T02:00:00+00:00";
  b.approvals = {ce::PendingApproval{
      "6a1f0c2e-0b7d-4c1a-9e2f-3d4c5b6a7980",
      cd::entity("mcp", "srv", "srv", json::Value::object(), true, false, false, {}),
      "securityChange", false}};
  b.remote_revision_id = "waiting";
  return b;
}

TEST(SyncRun, TheCasesOfARun) {
  struct Case {
    std::string name;
    Kind kind;
    ce::RemoteMode mode;
    std::function<void(World&)> arrange;
    std::optional<std::string> error;
    std::function<void(World&)> check;
  };
  const auto strict = ce::RemoteMode::Strict;
  const auto append_only = ce::RemoteMode::AppendOnly;
  const std::vector<Case> cases = {
      {"paused", Kind::kNephele, strict,
       [](World& w) { w.a->edit_config([](ce::StoredConfig& c) { c.paused = true; }); },
       std::nullopt,
       [](World& w) {
         EXPECT_TRUE(w.requests().empty());
         EXPECT_FALSE(w.a->config().last_run_at);
         EXPECT_EQ(w.a->notifications().size(), 1u);  // the opening one only
       }},
      {"not configured", Kind::kNephele, strict,
       [](World& w) {
         auto g = w.a->shared().lock();
         ASSERT_TRUE(g->db.kv_delete(ce::kConfigNamespace, ce::kConfigKey));
       },
       "CONFIG_SYNC_INVALID: sync is not configured", nullptr},
      {"vault locked here", Kind::kNephele, strict,
       [](World& w) {
         auto g = w.a->shared().lock();
         ASSERT_TRUE(g->secrets.remove(ce::vault_key_ref(kVaultId)));
       },
       "CONFIG_SYNC_LOCKED: backup vault is locked",
       [](World& w) { EXPECT_TRUE(w.requests().empty()); }},
      {"fresh vault", Kind::kNephele, strict,
       [](World& w) { w.a->put("skills", "s", skill("one")); }, std::nullopt,
       [](World& w) {
         auto head = w.server->head();
         ASSERT_TRUE(head);
         auto r = w.server->revision(*head);
         ASSERT_TRUE(r) << r.error().message;
         EXPECT_TRUE(r->parents.empty());
         ASSERT_EQ(r->entities.size(), 1u);
         const auto c = w.a->config();
         EXPECT_EQ(c.last_revision_id, *head);
         EXPECT_EQ(c.last_local_digest, w.a->digest());
         EXPECT_EQ(w.a->base()->revision_id, *head);
         EXPECT_FALSE(w.a->pending());
         auto sent = w.a->notifications();
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent.front().at("status"), "syncing");
         EXPECT_EQ(sent.back().at("status"), "syncing");  // sent before the flag is lowered
       }},
      {"nothing changed", Kind::kNephele, strict,
       [](World& w) {
         w.a->put("skills", "s", skill("one"));
         ASSERT_TRUE(w.a->sync());
         w.requests();
         w.a->edit_config([](ce::StoredConfig& c) {
           c.last_error = "CONFIG_SYNC_NETWORK: down";
           c.last_error_code = "OFFLINE";
           c.retry_count = 3;
           c.next_retry_at = db::now_instant();
           c.local_change_seen_at = db::now_instant();
           c.last_success_at = db::Instant{1, 0};
         });
       },
       std::nullopt,
       [](World& w) {
         EXPECT_FALSE(any_put(w.requests()));
         const auto c = w.a->config();
         EXPECT_EQ(c.last_revision_id, w.server->head());
         EXPECT_EQ(c.last_local_digest, w.a->digest());
         EXPECT_GT(c.last_success_at->seconds, 1);
         EXPECT_EQ(c.retry_count, 0u);
         EXPECT_FALSE(c.last_error || c.last_error_code || c.next_retry_at ||
                      c.local_change_seen_at);
       }},
      {"only the remote changed: taken as it is, nothing published", Kind::kNephele, strict,
       [](World& w) {
         w.a->put("skills", "s", skill("one"));
         ASSERT_TRUE(w.a->sync());
         ASSERT_TRUE(w.b->sync());
         w.b->put("skills", "t", skill("two"));
         ASSERT_TRUE(w.b->sync());
         w.requests();
       },
       std::nullopt,
       [](World& w) {
         EXPECT_FALSE(any_put(w.requests()));
         const auto b_revision = w.b->config().last_revision_id;
         auto head = w.server->head();
         ASSERT_TRUE(head);
         EXPECT_EQ(head, b_revision);
         EXPECT_TRUE(w.a->items().contains("skills:t"));
         EXPECT_EQ(w.a->config().last_revision_id, head);
         EXPECT_EQ(w.a->base()->revision_id, *head);
         EXPECT_FALSE(w.a->pending());
       }},
      {"two tips joined though nothing changed", Kind::kApache, append_only,
       [](World& w) {
         w.a->put("skills", "s", skill("one"));
         ASSERT_TRUE(w.a->sync());
         // Another device published the same content without having seen A's revision.
         auto mine = w.server->revision(*w.a->config().last_revision_id);
         ASSERT_TRUE(mine);
         cd::RevisionManifest other = *mine;
         other.revision_id = "ffffffff-0000-4000-8000-000000000000";
         w.server->plant_manifest(other);
         w.server->plant_device_head("other-device", other.revision_id);
         w.requests();
       },
       std::nullopt,
       [](World& w) {
         EXPECT_TRUE(any_put(w.requests()));
         auto r = w.server->revision(*w.a->config().last_revision_id);
         ASSERT_TRUE(r);
         ASSERT_EQ(r->parents.size(), 2u);
         EXPECT_TRUE(std::is_sorted(r->parents.begin(), r->parents.end()));
         EXPECT_EQ(r->parents.back(), "ffffffff-0000-4000-8000-000000000000");
       }},
      {"one tip and nothing changed", Kind::kApache, append_only,
       [](World& w) {
         w.a->put("skills", "s", skill("one"));
         ASSERT_TRUE(w.a->sync());
         w.a->edit_config([](ce::StoredConfig& c) { c.last_revision_id = "stale"; });
         w.requests();
       },
       std::nullopt,
       [](World& w) {
         EXPECT_FALSE(any_put(w.requests()));
         EXPECT_EQ(w.a->config().last_revision_id, w.a->base()->revision_id);
       }},
      {"approvals wait and nothing changed here", Kind::kNephele, strict,
       [](World& w) {
         w.a->put("skills", "s", skill("one"));
         w.a->store_pending(waiting_bundle());
         const std::string digest = w.a->digest();
         w.a->edit_config([&](ce::StoredConfig& c) { c.last_local_digest = digest; });
       },
       std::nullopt,
       [](World& w) {
         EXPECT_TRUE(w.requests().empty());
         EXPECT_FALSE(w.server->head());
       }},
      {"approvals wait but something changed here", Kind::kNephele, strict,
       [](World& w) {
         w.a->store_pending(waiting_bundle());
         const std::string digest = w.a->digest();
         w.a->edit_config([&](ce::StoredConfig& c) { c.last_local_digest = digest; });
         w.a->put("skills", "s", skill("one"));
       },
       std::nullopt,
       [](World& w) {
         EXPECT_TRUE(any_put(w.requests()));
         EXPECT_TRUE(w.server->head());
       }},
      {"empty username: the secret store is not read", Kind::kNephele, strict,
       [](World& w) {
         auto g = w.a->shared().lock();
         test_files::write(g->secrets.path_for(ce::kWebDavPasswordRef), "garbage");
       },
       std::nullopt, [](World& w) { EXPECT_TRUE(w.server->head()); }},
      {"a username without a password", Kind::kNephele, strict,
       [](World& w) { w.a->edit_config([](ce::StoredConfig& c) { c.username = "alice"; }); },
       "CONFIG_SYNC_LOCKED: WebDAV app password is not available",
       [](World& w) {
         EXPECT_TRUE(w.requests().empty());
         EXPECT_TRUE(w.a->config().last_run_at);  // the local stage was saved
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = World::make(c.kind, c.mode);
    if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
    c.arrange(*w);
    if (HasFatalFailure()) return;
    w->a->notifications();
    const auto before_running = w->a->shared().lock()->config_sync_running;
    auto ran = w->a->sync();
    if (c.error) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, *c.error);
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
    }
    EXPECT_FALSE(before_running->load());
    if (c.check) c.check(*w);
  }
}

TEST(SyncRun, AChangedHeadIsRetriedThreeTimes) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->a->put("skills", "s", skill("one"));
  ASSERT_TRUE(send_rule(*w->proxy, R"({"action":"status","status":412,"method":"PUT","path":")" +
                                       w->head_path() + R"(","times":3})"));
  std::vector<int64_t> waits;
  cc::RetryWait wait;
  wait.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    w->a->model.events.push_back("sleep");
    // The state lock is free during the wait.
    EXPECT_TRUE(w->a->shared().try_lock().has_value());
  };
  auto ran = w->a->sync(nullptr, wait);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "CONFIG_SYNC_CONFLICT: remote head changed while publishing");
  ASSERT_EQ(waits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i], 50 + 50 * int64_t(i));
    EXPECT_LE(waits[i], 80 + 50 * int64_t(i));
  }
  // The opening notification's capture, then one capture per attempt.
  EXPECT_EQ(w->a->model.events, (std::vector<std::string>{"capture", "capture", "sleep", "capture",
                                                          "sleep", "capture", "sleep"}));
  int head_puts = 0;
  for (const auto& r : w->requests()) head_puts += r == "PUT " + w->head_path();
  EXPECT_EQ(head_puts, 3);
  EXPECT_FALSE(w->server->head());
  EXPECT_EQ(cc::retry_delay(0, 0).count(), 50);
  EXPECT_EQ(cc::retry_delay(2, 30).count(), 180);
  EXPECT_EQ(cc::retry_delay(1, 31).count(), 100);
}

// Another device creates the head between this run's read and its publish: the head is not
// replaced, and the next attempt merges with it.
TEST(SyncRun, AHeadCreatedMeanwhileIsMergedNotReplaced) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->a->put("skills", "a", skill("from a"));
  w->b->put("skills", "b", skill("from b"));
  ASSERT_TRUE(send_rule(*w->proxy, R"({"action":"hold","id":"h1","method":"PUT","path":")" +
                                       w->head_path() + R"("})"));
  cc::RetryWait no_wait;
  no_wait.sleep = [](std::chrono::milliseconds) {};
  Status a_ran;
  std::thread a([&] { a_ran = w->a->sync(nullptr, no_wait); });
  // The proxy reports the publish it holds.
  bool held = false;
  while (auto line = w->proxy->read_line(std::chrono::seconds(60))) {
    if (line->find(R"("action":"hold")") != std::string::npos) {
      held = true;
      break;
    }
  }
  EXPECT_TRUE(held);
  auto b_ran = w->b->sync();
  EXPECT_TRUE(b_ran) << b_ran.error().message;
  const auto b_revision = w->b->config().last_revision_id;
  EXPECT_TRUE(send_rule(*w->proxy, R"({"release":"h1"})"));
  a.join();
  ASSERT_TRUE(a_ran) << a_ran.error().message;

  auto head = w->server->head();
  ASSERT_TRUE(head);
  auto r = w->server->revision(*head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parents, std::vector<std::string>{*b_revision});
  EXPECT_EQ(r->entities.size(), 2u);
  EXPECT_TRUE(w->a->items().contains("skills:b"));
}

// The new revision lists exactly the resources its entities use, so every device can read it.
TEST(SyncRun, ARevisionListsOnlyTheResourcesItsEntitiesUse) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  auto agent = [](const std::string& body) { return sync_test::agent("helper", body); };
  const std::string v2_id = config_sync::crypto::object_id(vault_key(), "prompt v2");
  w->a->put("subagents", "helper", agent("prompt v1"));
  ASSERT_TRUE(w->a->sync());
  ASSERT_TRUE(w->b->sync());
  w->a->put("subagents", "helper", agent("prompt v2"));
  ASSERT_TRUE(w->a->sync());

  auto edited = w->server->revision(*w->server->head());
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->resource_ids, std::vector<std::string>{v2_id});
  auto b_ran = w->b->sync();
  ASSERT_TRUE(b_ran) << b_ran.error().message;
  EXPECT_EQ(w->b->items().at("subagents:helper").at("body"), "prompt v2");

  w->b->remove("subagents", "helper");
  ASSERT_TRUE(w->b->sync());
  auto deleted = w->server->revision(*w->server->head());
  ASSERT_TRUE(deleted) << deleted.error().message;
  ASSERT_EQ(deleted->entities.size(), 1u);
  EXPECT_TRUE(deleted->entities[0].deleted);
  EXPECT_TRUE(deleted->resource_ids.empty());
  auto a_ran = w->a->sync();
  ASSERT_TRUE(a_ran) << a_ran.error().message;
  EXPECT_FALSE(w->a->items().contains("subagents:helper"));
}

// A merge too large to keep here is refused before anything is published.
TEST(SyncRun, ABundleTooLargeToStorePublishesNothing) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  // Nine bodies of 1.9 MB: each byte is written as "122," in the bundle, over 64 MiB in all.
  for (int i = 0; i < 9; ++i)
    w->a->put("subagents", "big" + std::to_string(i),
              agent("big", std::string(1'900'000, char('z' - i))));
  auto ran = w->a->sync();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  EXPECT_FALSE(any_put(w->requests()));
  EXPECT_FALSE(w->server->head());
  EXPECT_TRUE(w->server->names("revisions").empty());
  EXPECT_TRUE(w->server->names("objects").empty());
  EXPECT_FALSE(w->a->pending());
}

// A bundle whose apply was interrupted adds item "x" to A's configuration.
ce::PendingBundle interrupted_bundle(Device& d) {
  ce::PendingBundle b;
  b.manifest.revision_id = "interrupted";
  b.manifest.created_at = "2026-12-14T02:00:00+00:00";
  b.manifest.entities = {
      cd::entity("skills", "x", "x", json::Value{{"text", "x"}}, false, false, false, {})};
  b.local_before = cd::RevisionManifest{};
  b.journal_state = std::string(ce::kJournalApplying);
  b.remote_revision_id = "interrupted";
  (void)d;
  return b;
}

TEST(SyncRun, AnInterruptedApplyIsFinishedBeforeTheCapture) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->b->put("skills", "x", skill("x"));
  ASSERT_TRUE(w->b->sync());
  // A's apply of B's revision is cut short: the bundle stays "applying".
  w->a->model.apply_error = "CONFIG_SYNC_IO: killed";
  ASSERT_FALSE(w->a->sync());
  ASSERT_EQ(w->a->pending()->journal_state, ce::kJournalApplying);
  const auto published = w->server->head();
  w->a->model.apply_error.reset();
  w->a->model.events.clear();
  w->requests();
  // The process stopped in the middle of a pending write: its temporary file is still there.
  const fs::path stale = w->a->state_folder() / ".pending.bin.6d1c0d2e-stale.tmp";
  test_files::write(stale, "half a bundle");

  auto ran = w->a->sync();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(fs::exists(stale));
  const auto& events = w->a->model.events;
  auto recovered = std::find(events.begin(), events.end(), "recover");
  ASSERT_NE(recovered, events.end());
  EXPECT_EQ(std::find(events.begin(), recovered, "capture"), recovered);
  // The capture saw what the recovery applied, so the run found everything up to date.
  EXPECT_FALSE(any_put(w->requests()));
  EXPECT_EQ(w->server->head(), published);
  EXPECT_TRUE(w->a->items().contains("skills:x"));
  EXPECT_EQ(w->a->config().last_revision_id, published);
  EXPECT_FALSE(w->a->pending());
}

// The recovery saved its outcome; the run's own save must not put back what it replaced.
TEST(SyncRun, ARecoveredApplyKeepsItsOutcomeWhenTheRunFailsLater) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->a->store_pending(interrupted_bundle(*w->a));
  w->a->edit_config([](ce::StoredConfig& c) {
    c.username = "alice";  // no password stored: the run fails after its local stage
    c.last_revision_id = "before";
  });
  auto ran = w->a->sync();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "CONFIG_SYNC_LOCKED: WebDAV app password is not available");
  const auto c = w->a->config();
  EXPECT_EQ(c.last_revision_id, "interrupted");
  EXPECT_EQ(c.last_local_digest, w->a->digest());
  EXPECT_TRUE(c.last_run_at);
}

TEST(SyncRun, AFailedApplyLeavesTheBundleApplying) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->a->put("skills", "s", skill("one"));
  w->a->model.apply_error = "CONFIG_SYNC_IO: disk full";
  auto ran = w->a->sync();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "CONFIG_SYNC_IO: disk full");
  auto pending = w->a->pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->journal_state, ce::kJournalApplying);
  EXPECT_EQ(pending->remote_revision_id, w->server->head());

  // The next run finishes it first.
  w->a->model.apply_error.reset();
  w->a->model.events.clear();
  ASSERT_TRUE(w->a->sync());
  EXPECT_NE(std::find(w->a->model.events.begin(), w->a->model.events.end(), "recover"),
            w->a->model.events.end());
  EXPECT_FALSE(w->a->pending());
}

TEST(SyncRun, ProgressReportsInOrder) {
  struct Case {
    Kind kind;
    ce::RemoteMode mode;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {Kind::kNephele,
       ce::RemoteMode::Strict,
       {"capture 0/0", "capture 1/1", "download 0/1", "download 1/1", "merge 0/0", "merge 2/2",
        "upload 0/2", "upload 1/2", "upload 2/2", "apply 0/0", "apply 2/2", "cleanup 0/0"}},
      {Kind::kApache,
       ce::RemoteMode::AppendOnly,
       {"capture 0/0", "capture 1/1", "download 0/1", "download 1/1", "merge 0/0", "merge 2/2",
        "upload 0/2", "upload 1/2", "upload 2/2", "apply 0/0", "apply 2/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ce::remote_mode_name(c.mode));
    auto w = World::make(c.kind, c.mode);
    if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
    w->b->put("subagents", "b", agent("b", "bbb"));
    ASSERT_TRUE(w->b->sync());
    w->a->put("subagents", "a", agent("a", "aaaa"));
    Recorder seen;
    ASSERT_TRUE(w->a->sync(&seen));
    std::vector<std::string> phases;
    for (const auto& [phase, done, total, bytes_done, bytes_total] : seen.seen)
      phases.push_back(phase + " " + std::to_string(done) + "/" + std::to_string(total));
    EXPECT_EQ(phases, c.phases);
  }
}

TEST(SyncRun, AFailedCleanupIsLoggedAndTheRunSucceeds) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  // 31 old revisions already on the server.
  for (int i = 0; i < 31; ++i) {
    cd::RevisionManifest m;
    m.revision_id = "old-" + std::to_string(i);
    if (i > 0) m.parents = {"old-" + std::to_string(i - 1)};
    m.created_at = "2026-01-01T00:00:00+00:00";
    w->server->plant_manifest(m);
  }
  w->server->plant_head("old-30");
  // A recovery point that does not open stops the clean-up before anything is deleted.
  fs::create_directories(w->a->root() / "config-sync");
  test_files::write(w->a->root() / "config-sync" / "recovery-bad.bin", "garbage");
  w->a->edit_config([](ce::StoredConfig& c) { c.recovery_points = {"recovery-bad.bin"}; });
  w->a->put("skills", "s", skill("one"));
  test_log::LogCapture log;
  auto ran = w->a->sync();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_NE(log.text().find(
                "warning config sync history cleanup failed after sync error=CONFIG_SYNC_CRYPTO"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(w->server->exists("revisions/old-0"));
}

// Abandoned at a waiting point: the flag is down before the sync lock is free again.
TEST(SyncRun, ACancelledRunLowersTheFlagBeforeReleasingTheLock) {
  auto w = World::make(Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  w->a->put("skills", "s", skill("one"));
  ASSERT_TRUE(send_rule(*w->proxy, R"({"action":"status","status":412,"method":"PUT","path":")" +
                                       w->head_path() + R"("})"));
  std::shared_ptr<runtime::FairMutex> lock;
  std::shared_ptr<std::atomic<bool>> running;
  {
    auto g = w->a->shared().lock();
    lock = g->config_sync_lock;
    running = g->config_sync_running;
  }
  std::atomic<int> seen_when_granted{-1};
  std::thread waiter;
  cc::RetryWait wait;
  wait.sleep = [&](std::chrono::milliseconds) {
    EXPECT_TRUE(running->load());
    waiter = std::thread([&] {
      lock->lock(nullptr);
      seen_when_granted = running->load() ? 1 : 0;
      lock->unlock();
    });
    EXPECT_TRUE(test_wait::eventually([&] { return lock->waiters() == 1; }));
    throw runtime::Cancelled(runtime::CancelReason::kCancelled);
  };
  EXPECT_THROW((void)w->a->sync(nullptr, wait), runtime::Cancelled);
  waiter.join();
  EXPECT_EQ(seen_when_granted.load(), 0);
  EXPECT_FALSE(running->load());
  EXPECT_TRUE(lock->try_lock());
  lock->unlock();
}

}  // namespace
}  // namespace sync_test
