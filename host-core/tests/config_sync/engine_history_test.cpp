// Revision history: the walk, the age test, the clean-up over crafted histories on Nephele
// (revisions planted with old creation times, the local sync state of a real data root), and the
// approvals a restore adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "config_sync/engine/history.h"
#include "sync_fixture.h"
#include "text/uuid.h"

namespace sync_test {
namespace {

namespace ch = config_sync::engine::history;
using test_webdav::Kind;

db::Instant ago(db::Instant now, int64_t seconds) { return {now.seconds - seconds, now.nanos}; }

// A revision with one skill entity per object it uses.
cd::RevisionManifest rev(const std::string& id, std::vector<std::string> parents,
                         std::string created_at, const std::vector<std::string>& objects) {
  cd::RevisionManifest m;
  m.revision_id = id;
  m.parents = std::move(parents);
  m.created_at = std::move(created_at);
  for (const auto& o : objects)
    m.entities.push_back(cd::entity("skills", "e-" + id + "-" + o, o, json::Value::object(), false,
                                    false, false, {o}));
  cd::sort_by_entity_key(m.entities);
  std::set<std::string> ids(objects.begin(), objects.end());
  m.resource_ids.assign(ids.begin(), ids.end());
  return m;
}

std::string rid(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%03zu", i);
  return buf;
}

// A linear history r000 (oldest) .. r<n-1>, the head naming the newest; the objects of each
// revision planted too.
void plant_chain(Server& s, size_t n, const std::function<std::string(size_t)>& created,
                 const std::function<std::vector<std::string>(size_t)>& objects) {
  std::set<std::string> planted;
  for (size_t i = 0; i < n; ++i) {
    auto objs = objects(i);
    for (const auto& o : objs)
      if (planted.insert(o).second) s.plant_object(o, "bytes of " + o);
    s.plant_manifest(rev(rid(i), i == 0 ? std::vector<std::string>{} : std::vector{rid(i - 1)},
                         created(i), objs));
  }
  s.plant_head(rid(n - 1));
}

std::vector<std::string> ids_of(const std::vector<cd::RevisionManifest>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.revision_id);
  return out;
}

std::unique_ptr<Server> nephele() {
  std::string why;
  auto s = Server::start(Kind::kNephele, &why);
  if (!s) std::cerr << "Nephele cannot start: " << why << "\n";
  return s;
}

TEST(HistoryWalk, DepthFirstEachRevisionOnceEndingAtPrunedParents) {
  auto server = nephele();
  if (!server) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
  test_files::TempDir proxy_dir("velt-proxy");
  std::string why;
  auto proxy = test_webdav::Server::start(Kind::kFaultProxy, proxy_dir.path(), &why, server->url());
  ASSERT_TRUE(proxy) << why;
  const std::string t0 = "2026-12-14T02:00:00+00:00";
  // d -> (b, c); b -> a; c -> a; a -> gone (pruned).
  server->plant_manifest(rev("a", {"gone"}, t0, {}));
  server->plant_manifest(rev("b", {"a"}, t0, {}));
  server->plant_manifest(rev("c", {"a"}, t0, {}));
  server->plant_manifest(rev("d", {"b", "c"}, t0, {}));

  ct::WebDavConfig wc;
  wc.endpoint = proxy->url("/");
  wc.directory = "sync";
  wc.allow_insecure_http = true;
  auto via = ct::WebDavTransport::create(wc);
  ASSERT_TRUE(via);
  auto walk = ch::history_chain(*via, server->config(), vault_key(), "d");
  ASSERT_TRUE(walk) << walk.error().message;
  EXPECT_EQ(ids_of(*walk), (std::vector<std::string>{"d", "b", "a", "c"}));

  // Count the reads of "a": a marker request closes the log of the walk.
  ASSERT_TRUE(via->get("marker"));
  int reads_of_a = 0;
  bool marker = false;
  while (auto line = proxy->read_line(std::chrono::seconds(30))) {
    if (line->find("/sync/marker") != std::string::npos) {
      marker = true;
      break;
    }
    if (line->find("/revisions/a\"") != std::string::npos) ++reads_of_a;
  }
  ASSERT_TRUE(marker);
  EXPECT_EQ(reads_of_a, 1);

  // The revision a walk starts from must exist.
  auto missing = ch::history_chain(server->t(), server->config(), vault_key(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "CONFIG_SYNC_REMOTE: referenced revision is missing");
}

TEST(HistoryWalk, AtMost256Revisions) {
  auto server = nephele();
  if (!server) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
  auto old = [](size_t) { return std::string("2026-01-01T00:00:00+00:00"); };
  auto none = [](size_t) { return std::vector<std::string>{}; };
  plant_chain(*server, 256, old, none);
  // The oldest names a parent pruned long ago: only revisions that exist count.
  server->plant_manifest(rev(rid(0), {"pruned"}, old(0), {}));
  auto walk = ch::history_chain(server->t(), server->config(), vault_key(), rid(255));
  ASSERT_TRUE(walk) << walk.error().message;
  EXPECT_EQ(walk->size(), 256u);

  server->plant_manifest(rev(rid(256), {rid(255)}, old(0), {}));
  server->plant_head(rid(256));
  auto over = ch::history_chain(server->t(), server->config(), vault_key(), rid(256));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: remote history is too large");
}

TEST(HistoryAge, OlderThanGrace) {
  const db::Instant now{1'800'000'000, 250'000'000};
  struct Case {
    std::string created_at;
    bool old;
  };
  const Case cases[] = {
      {db::format_rfc3339_offset(ago(now, 3599)), false},
      {db::format_rfc3339_offset(ago(now, 3600)), true},
      {db::format_rfc3339_offset(ago(now, 86'400)), true},
      // 3599.5 s: whole seconds are counted, truncated.
      {db::format_rfc3339_offset(db::Instant{now.seconds - 3600, 750'000'000}), false},
      // The same instant as 3600 s ago, written with another offset and with "Z".
      {"2027-01-15T09:00:00.25+02:00", true},
      {"2027-01-15T07:00:00.250Z", true},
      {db::format_rfc3339_offset(ago(now, -3600)), false},  // in the future
      {"not a time", false},
      {"", false},
  };
  ASSERT_EQ(db::format_rfc3339_offset(ago(now, 3600)), "2027-01-15T07:00:00.250+00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_at);
    cd::RevisionManifest m;
    m.created_at = c.created_at;
    EXPECT_EQ(ch::older_than_grace(m, now), c.old);
  }
}

// Crafted strict histories and what one clean-up leaves.
TEST(HistoryCleanup, CraftedHistories) {
  const db::Instant now = db::now_instant();
  const std::string old = db::format_rfc3339_offset(ago(now, 7200));
  auto own = [](size_t i) { return std::vector<std::string>{"o" + rid(i)}; };
  struct Case {
    std::string name;
    size_t n;
    std::function<std::string(size_t)> created;
    std::function<std::vector<std::string>(size_t)> objects;
    std::function<void(Device&)> local;  // local sync state to plant
    std::set<std::string> deleted_revisions;
    std::set<std::string> deleted_objects;
  };
  auto all_old = [&](size_t) { return old; };
  auto oldest_at = [&](std::string first) {
    return [&, first](size_t i) { return i == 0 ? first : old; };
  };
  const std::vector<Case> cases = {
      {"30 revisions", 30, all_old, own, nullptr, {}, {}},
      {"31 revisions", 31, all_old, own, nullptr, {"r000"}, {"or000"}},
      {"3599 s", 31, oldest_at(db::format_rfc3339_offset(ago(now, 3599))), own, nullptr, {}, {}},
      {"3600 s",
       31,
       oldest_at(db::format_rfc3339_offset(ago(now, 3600))),
       own,
       nullptr,
       {"r000"},
       {"or000"}},
      {"unreadable time", 31, oldest_at("yesterday"), own, nullptr, {}, {}},
      {"future time",
       31,
       oldest_at(db::format_rfc3339_offset(ago(now, -7200))),
       own,
       nullptr,
       {},
       {}},
      {"shared object",
       31,
       all_old,
       [](size_t i) {
         std::vector<std::string> o{"o" + rid(i)};
         if (i == 0 || i == 20) o.push_back("shared");
         return o;
       },
       nullptr,
       {"r000"},
       {"or000"}},
      // r001 is beyond the newest 30 but too young to go: its object stays with it.
      {"young revision beyond the newest 30",
       32,
       [&](size_t i) { return i == 1 ? db::format_rfc3339_offset(ago(now, 600)) : old; },
       [](size_t i) {
         if (i <= 1) return std::vector<std::string>{"o01"};
         return std::vector<std::string>{"o" + rid(i)};
       },
       nullptr,
       {"r000"},
       {}},
      // The base, both revisions of the pending bundle and a recovery point's base stay, with
      // the objects the bundle and the recovery point use.
      {"protected by the local sync state",
       36,
       all_old,
       own,
       [](Device& d) {
         auto g = d.shared().lock();
         ASSERT_TRUE(ce::store_base(*g, vault_key(), rev("r000", {}, "x", {"or000"})));
         ce::PendingBundle b;
         b.manifest = rev("bundle-local", {}, "x", {"or001"});
         b.remote_revision_id = "r002";
         ASSERT_TRUE(ce::store_pending(*g, vault_key(), b));
         auto c = ce::load_config(*g);
         ASSERT_TRUE(c && *c);
         cd::LocalSnapshot snap;
         auto name =
             ce::create_recovery_point(*g, **c, vault_key(), rev("r003", {}, "x", {"or004"}), snap);
         ASSERT_TRUE(name);
         // A listed recovery point whose file is gone is passed over.
         (**c).recovery_points.insert((**c).recovery_points.begin(), "recovery-gone.bin");
         ASSERT_TRUE(ce::save_config(*g, **c));
       },
       {"r001", "r004", "r005"},
       {"or005"}},
  };
  auto server = nephele();
  if (!server) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->reset_vault();
    Device device("cleanup", server->url(), ce::RemoteMode::Strict);
    if (c.local) c.local(device);
    plant_chain(*server, c.n, c.created, c.objects);
    std::set<std::string> objects;
    for (size_t i = 0; i < c.n; ++i)
      for (const auto& o : c.objects(i)) objects.insert(o);

    auto done =
        ch::cleanup_history(device.shared(), server->t(), device.config(), vault_key(), now);
    ASSERT_TRUE(done) << done.error().message;

    std::set<std::string> gone_revisions;
    for (size_t i = 0; i < c.n; ++i)
      if (!server->exists("revisions/" + rid(i))) gone_revisions.insert(rid(i));
    EXPECT_EQ(gone_revisions, c.deleted_revisions);
    std::set<std::string> gone_objects;
    for (const auto& o : objects)
      if (!server->exists("objects/" + o)) gone_objects.insert(o);
    EXPECT_EQ(gone_objects, c.deleted_objects);
  }
}

TEST(HistoryCleanup, AfterAPruneTheWalkAndTheNextCleanupSucceed) {
  auto server = nephele();
  if (!server) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
  Device device("prune", server->url(), ce::RemoteMode::Strict);
  const std::string old = "2026-01-01T00:00:00+00:00";
  plant_chain(
      *server, 31, [&](size_t) { return old; },
      [](size_t i) { return std::vector<std::string>{"o" + rid(i)}; });
  ASSERT_TRUE(ch::cleanup_history(device.shared(), server->t(), device.config(), vault_key()));
  EXPECT_FALSE(server->exists("revisions/r000"));

  auto walk = ch::history_chain(server->t(), server->config(), vault_key(), rid(30));
  ASSERT_TRUE(walk) << walk.error().message;
  ASSERT_EQ(walk->size(), 30u);
  EXPECT_EQ(walk->back().revision_id, "r001");
  const auto entries = ch::history_entries(*walk, {rid(30)});
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.current; }), 1);
  EXPECT_TRUE(entries.front().current);

  ASSERT_TRUE(ch::cleanup_history(device.shared(), server->t(), device.config(), vault_key()));
  EXPECT_TRUE(server->exists("revisions/r001"));

  server->plant_object("or031", "x");
  server->plant_manifest(rev(rid(31), {rid(30)}, old, {"or031"}));
  server->plant_head(rid(31));
  ASSERT_TRUE(ch::cleanup_history(device.shared(), server->t(), device.config(), vault_key()));
  EXPECT_FALSE(server->exists("revisions/r001"));
  EXPECT_FALSE(server->exists("objects/or001"));
  EXPECT_TRUE(server->exists("revisions/r002"));
}

TEST(HistoryCleanup, NothingInAppendOnlyModeOrWithoutAHead) {
  auto server = nephele();
  if (!server) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
  Device device("quiet", server->url(), ce::RemoteMode::Strict);
  ASSERT_TRUE(cr::ensure_remote_collections(server->t(), server->config()));
  EXPECT_TRUE(ch::cleanup_history(device.shared(), server->t(), device.config(), vault_key()));

  plant_chain(
      *server, 31, [](size_t) { return std::string("2026-01-01T00:00:00+00:00"); },
      [](size_t) { return std::vector<std::string>{}; });
  auto append_only = device.config();
  append_only.remote_mode = ce::RemoteMode::AppendOnly;
  EXPECT_TRUE(ch::cleanup_history(device.shared(), server->t(), append_only, vault_key()));
  EXPECT_TRUE(server->exists("revisions/r000"));
}

TEST(RestoreApprovals, WhatARestoreAsksFor) {
  auto mcp = [](const std::string& id, const std::string& cmd, bool approval, bool mapping) {
    return cd::entity("mcp", id, id, json::Value{{"command", cmd}}, approval, false, mapping, {});
  };
  auto tombstone = [](cd::PortableEntity e) {
    e.deleted = true;
    return e;
  };
  const cd::PortableEntity live = mcp("server", "run", true, false);
  struct Case {
    std::string name;
    std::vector<cd::PortableEntity> local;
    cd::PortableEntity restored;
    std::map<std::string, bool> categories;
    std::optional<std::string> reason;  // none: no approval
  };
  const std::vector<Case> cases = {
      {"same version here", {live}, live, {}, std::nullopt},
      {"edited here", {mcp("server", "other", true, false)}, live, {}, "securityChange"},
      {"missing here", {}, live, {}, "securityChange"},
      // A deletion of what is live here keeps its digest but still changes it.
      {"deletion of the live item", {live}, tombstone(live), {}, "securityChange"},
      {"already deleted here", {tombstone(live)}, tombstone(live), {}, std::nullopt},
      {"needs a mapping", {}, mcp("server", "run", false, true), {}, "mapping"},
      {"needs no consent", {}, mcp("server", "run", false, false), {}, std::nullopt},
      {"deselected category", {}, live, {{"mcp", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ce::StoredConfig config;
    config.categories = c.categories;
    config.dismissed = {{"mcp:server", c.restored.digest}};  // a dismissal is not looked at
    cd::RevisionManifest local;
    local.entities = c.local;
    cd::RevisionManifest restored;
    restored.entities = {c.restored};
    ce::PendingBundle bundle;
    ch::add_restore_approvals(config, local, restored, bundle);
    if (!c.reason) {
      EXPECT_TRUE(bundle.approvals.empty());
      continue;
    }
    ASSERT_EQ(bundle.approvals.size(), 1u);
    EXPECT_EQ(bundle.approvals[0].reason, *c.reason);
    EXPECT_EQ(bundle.approvals[0].entity, c.restored);
    EXPECT_FALSE(bundle.approvals[0].approved);
    EXPECT_TRUE(text::is_uuid_v4_text(bundle.approvals[0].approval_id));
  }

  // An entity the bundle already asks for is not asked again; keys are not added while the
  // loop runs, so two restored entities with one key each get an approval.
  ce::StoredConfig config;
  cd::RevisionManifest local;
  cd::RevisionManifest restored;
  restored.entities = {live, mcp("other", "x", true, false), mcp("other", "y", true, false)};
  ce::PendingBundle bundle;
  bundle.approvals = {ce::PendingApproval{"id", live, "conflict", false}};
  ch::add_restore_approvals(config, local, restored, bundle);
  ASSERT_EQ(bundle.approvals.size(), 3u);
  EXPECT_EQ(bundle.approvals[1].entity.entity_id, "other");
  EXPECT_EQ(bundle.approvals[2].entity.entity_id, "other");
}

}  // namespace
}  // namespace sync_test
