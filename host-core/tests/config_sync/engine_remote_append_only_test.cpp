// The append-only remote mode against Apache mod_dav_fs as it comes (weak tags, working
// listings), each case in a vault of its own on one server; the scripted server only for what a
// real server never does (an object or head that changes between two reads, a head that is
// listed but gone).
#include <gtest/gtest.h>

#include "common/scripted_http.h"
#include "remote_fixture.h"

namespace remote_test {
namespace {

using test_webdav::Kind;

std::string head_json(const std::string& revision_id, uint32_t version = 1) {
  return R"({"format":"velt-config-sync","version":)" + std::to_string(version) +
         R"(,"revisionId":")" + revision_id + R"("})";
}

class AppendOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    remote_ = Remote::start(Kind::kApache, ce::RemoteMode::AppendOnly, &why);
    if (!remote_) SKIP_WITHOUT_SERVER("Apache cannot start: " << why);
  }
  Remote& r() { return *remote_; }

  // Moves to a vault of its own, with its collections.
  void fresh_vault(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    r().config().vault_id = id;
    auto made = cr::ensure_remote_collections(r().t(), r().config());
    ASSERT_TRUE(made.has_value()) << made.error().message;
  }
  void revision(const std::string& id, std::vector<std::string> parents,
                std::map<std::string, std::string> resources = {}) {
    r().plant_revision(snapshot_of(id, resources, std::move(parents)));
  }
  Result<std::optional<cr::AppendOnlyRemote>> read(
      const cp::SyncProgressObserver& observer = cp::NoSyncProgress()) {
    return cr::read_append_only_remote(r().t(), r().config(), r().key(), observer);
  }

  std::unique_ptr<Remote> remote_;
};

TEST_F(AppendOnly, TipsFromDeviceAndLegacyHeads) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> tips;  // empty: no remote at all, unless `error` is set
    std::string error = "";
  };
  const std::string missing = "CONFIG_SYNC_REMOTE: referenced revision is missing";
  const Case cases[] = {
      {"no heads", [] {}, {}},
      {"legacy only",
       [&] {
         revision("R1", {});
         r().plant_head(head_json("R1"));
       },
       {"R1"}},
      {"two heads, one revision",
       [&] {
         revision("R1", {});
         r().plant_device_head("dA", "R1");
         r().plant_device_head("dB", "R1");
       },
       {"R1"}},
      {"R2 contains R1",
       [&] {
         revision("R1", {});
         revision("R2", {"R1"});
         r().plant_device_head("dA", "R2");
         r().plant_device_head("dB", "R1");
       },
       {"R2"}},
      {"legacy head contained by a device head",
       [&] {
         revision("R1", {});
         revision("R2", {"R1"});
         r().plant_head(head_json("R1"));
         r().plant_device_head("dA", "R2");
       },
       {"R2"}},
      {"independent tips, ascending",
       [&] {
         revision("Ra", {});
         revision("Rb", {});
         r().plant_device_head("dA", "Rb");
         r().plant_device_head("dB", "Ra");
       },
       {"Ra", "Rb"}},
      {"a tip's revision is absent", [&] { r().plant_device_head("dA", "R404"); }, {}, missing},
      // A strict device pruned the oldest revisions of the legacy chain.
      {"pruned ancestor",
       [&] {
         revision("R2", {"R1"});
         revision("R3", {"R2"});
         r().plant_head(head_json("R3"));
         r().plant_device_head("dA", "R2");
       },
       {"R3"}},
      {"pruned ancestor that is also a tip",
       [&] {
         revision("R2", {"R1"});
         revision("R3", {"R2"});
         r().plant_head(head_json("R3"));
         r().plant_device_head("dA", "R1");
       },
       {},
       missing},
      {"head name with a space", [&] { r().plant_raw("heads/a b", "x"); }, {},
       "CONFIG_SYNC_INVALID: unsafe remote device id"},
      {"device head version 2", [&] { r().plant("heads/dA", "append-head/dA", head_json("R1", 2)); },
       {},
       "CONFIG_SYNC_UNSUPPORTED: compatibility head format is not supported"},
      {"legacy head version 2", [&] { r().plant_head(head_json("R1", 2)); }, {},
       "CONFIG_SYNC_UNSUPPORTED: legacy head format is not supported"},
      {"device head not JSON", [&] { r().plant("heads/dA", "append-head/dA", "{"); }, {},
       "decode compatibility head"},
      {"legacy head not JSON", [&] { r().plant_head("[]"); }, {}, "decode legacy head"},
      {"device head sealed for another device",
       [&] { r().plant("heads/dA", "append-head/dB", head_json("R1")); }, {},
       "CONFIG_SYNC_CRYPTO: authentication failed"},
      {"unsafe revision in a head", [&] { r().plant_device_head("dA", "R/1"); }, {},
       "CONFIG_SYNC_INVALID: unsafe remote revision id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_vault(++n);
    c.setup();
    auto got = read();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (c.tips.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->tip_ids, c.tips);
    ASSERT_EQ((*got)->tip_manifests.size(), c.tips.size());
    for (size_t i = 0; i < c.tips.size(); ++i)
      EXPECT_EQ((*got)->tip_manifests[i].revision_id, c.tips[i]);
  }
}

TEST_F(AppendOnly, ResourcesOfTheTipsAndProgress) {
  fresh_vault(1);
  revision("Ra", {}, {{"shared", "same bytes"}, {"only-a", "a"}});
  revision("Rb", {}, {{"shared", "same bytes"}, {"only-b", "bb"}});
  r().plant_device_head("dA", "Ra");
  r().plant_device_head("dB", "Rb");
  Recorder rec;
  auto got = read(rec);
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "none" : got.error().message);
  EXPECT_EQ((*got)->resources,
            (std::map<std::string, std::vector<uint8_t>>{{"only-a", bytes_of("a")},
                                                          {"only-b", bytes_of("bb")},
                                                          {"shared", bytes_of("same bytes")}}));
  // One report per tip and a last one; the per-resource reports of each tip stay quiet.
  using T = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>;
  EXPECT_EQ(rec.tuples(), (std::vector<T>{{"download", 0, 2, 0, 0},
                                          {"download", 1, 2, 0, 0},
                                          {"download", 2, 2, 0, 0}}));
}

TEST_F(AppendOnly, HistoryOf256RevisionsAndNoMore) {
  struct Case {
    int chain;
    bool ok;
  };
  int n = 0;
  for (const Case& c : {Case{256, true}, Case{257, false}}) {
    SCOPED_TRACE(c.chain);
    fresh_vault(++n);
    for (int i = 0; i < c.chain; ++i) {
      std::vector<std::string> parents;
      if (i > 0) parents.push_back("R" + std::to_string(i - 1));
      revision("R" + std::to_string(i), parents);
    }
    const std::string tip = "R" + std::to_string(c.chain - 1);
    r().plant_device_head("dA", tip);
    auto got = read();
    if (c.ok) {
      ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "none" : got.error().message);
      EXPECT_EQ((*got)->tip_ids, std::vector<std::string>{tip});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message,
                "CONFIG_SYNC_LIMIT_EXCEEDED: compatibility history is too large");
    }
  }
}

TEST_F(AppendOnly, PublishThenReadBack) {
  fresh_vault(1);
  revision("R1", {}, {{"o1", "one"}});
  ASSERT_TRUE(cr::publish_append_only_head(r().t(), r().config(), r().key(), kDeviceId, "R1")
                  .has_value());
  auto stored = r().fetch(std::string("heads/") + kDeviceId);
  ASSERT_TRUE(stored.has_value());
  auto plain = config_sync::crypto::decrypt_with_key(
      r().key(), std::string("append-head/") + kDeviceId, r().config().vault_id, *stored);
  EXPECT_EQ(plain.value(), head_json("R1"));
  auto first = read();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->tip_ids, std::vector<std::string>{"R1"});

  // The next revision names the one it merged; the head moves on and the old tip drops out.
  auto s2 = snapshot_of("R2", {{"o1", "one"}, {"o2", "two"}}, {"R1"});
  ASSERT_TRUE(
      cr::upload_snapshot(r().t(), r().config(), r().key(), s2, cp::NoSyncProgress()).has_value());
  ASSERT_TRUE(cr::publish_append_only_head(r().t(), r().config(), r().key(), kDeviceId, "R2")
                  .has_value());
  auto second = read();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->tip_ids, std::vector<std::string>{"R2"});
  EXPECT_EQ((*second)->tip_manifests.at(0), s2.manifest);
  EXPECT_EQ((*second)->resources, s2.resources);

  EXPECT_EQ(cr::publish_append_only_head(r().t(), r().config(), r().key(), "a b", "R2")
                .error()
                .message,
            "CONFIG_SYNC_INVALID: unsafe remote device id");
  EXPECT_EQ(cr::publish_append_only_head(r().t(), r().config(), r().key(), kDeviceId, "..")
                .error()
                .message,
            "CONFIG_SYNC_INVALID: unsafe remote revision id");
}

// A small in-memory WebDAV server on the scripted server, for what real servers never do: it
// serves GET, PUT and a depth-1 PROPFIND of the heads collection; `on_get` may answer a GET in
// its place (nth counts the GETs of that path from 1).
class MemoryDav {
 public:
  using OnGet = std::function<std::optional<test_http::Reply>(const std::string& name, int nth)>;

  explicit MemoryDav(OnGet on_get = nullptr)
      : on_get_(std::move(on_get)),
        server_([this](const test_http::Recorded& rq) { return handle(rq); }) {}

  ct::WebDavTransport transport() const { return transport_to(server_.url("/dav"), "sync"); }
  // `name` below vault/{vaultId}/.
  void put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    files_[prefix() + name] = std::move(body);
  }
  void seal(const std::string& name, const std::string& purpose, const std::string& plain) {
    put(name, config_sync::crypto::encrypt_with_key(test_key(), purpose, kVaultId, plain).value());
  }
  void list_head(const std::string& device) {
    std::lock_guard lock(mu_);
    listed_.push_back(device);
  }

 private:
  static std::string prefix() { return std::string("/dav/sync/vault/") + kVaultId + "/"; }

  test_http::Reply handle(const test_http::Recorded& rq) {
    std::lock_guard lock(mu_);
    const std::string name =
        rq.target.starts_with(prefix()) ? rq.target.substr(prefix().size()) : rq.target;
    if (rq.method == "PROPFIND") {
      std::string body = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
      body += "<D:response><D:href>" + rq.target + "</D:href></D:response>";
      for (const auto& d : listed_)
        body += "<D:response><D:href>" + prefix() + "heads/" + d + "</D:href></D:response>";
      body += "</D:multistatus>";
      return test_http::Reply::with_body(207, body);
    }
    if (rq.method == "PUT") {
      files_[rq.target] = rq.body;
      return test_http::Reply::status_only(201);
    }
    if (rq.method == "GET") {
      const int nth = ++gets_[name];
      if (on_get_) {
        if (auto reply = on_get_(name, nth)) return *reply;
      }
      auto it = files_.find(rq.target);
      if (it == files_.end()) return test_http::Reply::status_only(404);
      return test_http::Reply::with_body(200, it->second).header("ETag", "\"t\"");
    }
    return test_http::Reply::status_only(405);
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> gets_;
  std::vector<std::string> listed_;
  OnGet on_get_;
  test_http::ScriptedServer server_;  // last: stops before the members it uses go
};

TEST(AppendOnlyScripted, WhatRealServersNeverDo) {
  const auto key = test_key();
  const auto config = remote_config(ce::RemoteMode::AppendOnly);
  auto seal = [&](const std::string& purpose, const std::string& plain) {
    return config_sync::crypto::encrypt_with_key(key, purpose, kVaultId, plain).value();
  };
  auto plant_tip = [](MemoryDav& dav, const std::string& device, const std::string& rev) {
    auto m = manifest_of(rev, {}, {skill("e-" + rev, {"x"})});
    dav.seal("revisions/" + rev, cr::manifest_purpose(rev), cr::serialize_json(m));
    dav.seal("heads/" + device, cr::append_head_purpose(device), cr::serialize_json(ce::head_for(rev)));
    dav.list_head(device);
  };

  {
    SCOPED_TRACE("a resource that changes between the reads of two tips");
    MemoryDav dav([&](const std::string& name, int nth) -> std::optional<test_http::Reply> {
      if (name != "objects/x") return std::nullopt;
      return test_http::Reply::with_body(200, seal("resource/x", nth == 1 ? "first" : "second"));
    });
    plant_tip(dav, "dA", "Ra");
    plant_tip(dav, "dB", "Rb");
    auto got = cr::read_append_only_remote(dav.transport(), config, key, cp::NoSyncProgress());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "CONFIG_SYNC_CRYPTO: compatibility resource id collision");
  }
  {
    SCOPED_TRACE("a listed head that is gone");
    MemoryDav dav;
    dav.list_head("dGone");
    auto got = cr::read_append_only_remote(dav.transport(), config, key, cp::NoSyncProgress());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "CONFIG_SYNC_REMOTE: compatibility head disappeared");
  }
  {
    SCOPED_TRACE("a head replaced during publication");
    MemoryDav dav([&](const std::string& name, int) -> std::optional<test_http::Reply> {
      if (name != "heads/dA") return std::nullopt;
      return test_http::Reply::with_body(
          200, seal("append-head/dA", cr::serialize_json(ce::head_for("someone-else"))));
    });
    auto pub = cr::publish_append_only_head(dav.transport(), config, key, "dA", "R1");
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().message,
              "CONFIG_SYNC_CONFLICT: compatibility head was changed during publication");
  }
  {
    SCOPED_TRACE("a head gone after its write");
    MemoryDav dav([](const std::string&, int) -> std::optional<test_http::Reply> {
      return test_http::Reply::status_only(404);
    });
    auto pub = cr::publish_append_only_head(dav.transport(), config, key, "dA", "R1");
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().message,
              "CONFIG_SYNC_REMOTE: compatibility head disappeared after upload");
  }
}

TEST(AppendOnlyMerge, TipsMergeInOrder) {
  auto version = [](const std::string& rev, const std::string& value) {
    return manifest_of(rev, {}, {skill("s", {}, json::Value{{"v", value}}), skill("only-" + rev)});
  };
  {
    SCOPED_TRACE("no tips");
    auto m = cr::merge_append_only_tips({}, {});
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->entities.empty());
    EXPECT_TRUE(m->conflicts.empty());
  }
  {
    // One tip is taken as it stands: not even the merge's entity limit applies.
    SCOPED_TRACE("one tip");
    std::vector<cd::PortableEntity> many;
    for (int i = 0; i < 4097; ++i) many.push_back(skill("s" + std::to_string(i)));
    auto tip = manifest_of("Ra", {}, many);
    auto m = cr::merge_append_only_tips({tip}, {});
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->entities, tip.entities);
    EXPECT_TRUE(m->conflicts.empty());
  }
  {
    SCOPED_TRACE("two tips without a common ancestor: the larger id is the remote side");
    const auto ra = version("Ra", "a");
    const auto rb = version("Rb", "b");
    auto m = cr::merge_append_only_tips({ra, rb}, {});
    ASSERT_TRUE(m.has_value()) << m.error().message;
    ASSERT_EQ(m->conflicts.size(), 1u);
    EXPECT_EQ(m->conflicts[0].entity_id, "s");
    EXPECT_EQ(m->conflicts[0].local_digest, ra.entities[1].digest);
    EXPECT_EQ(m->conflicts[0].remote_digest, rb.entities[1].digest);
    std::vector<std::string> ids;
    for (const auto& e : m->entities) ids.push_back(e.entity_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"only-Ra", "only-Rb", "s:local", "s:remote"}));
  }
  {
    SCOPED_TRACE("three tips over a common ancestor");
    const auto base = version("R0", "base");
    auto ra = base, rb = base, rc = base;
    ra.revision_id = "Ra";
    rb.revision_id = "Rb";
    rc.revision_id = "Rc";
    ra.parents = rb.parents = rc.parents = {"R0"};
    ra.entities.push_back(skill("new-a"));
    rb.entities[1] = skill("s", {}, json::Value{{"v", "b"}});
    rc.entities.push_back(skill("new-c"));
    cd::sort_by_entity_key(ra.entities);
    cd::sort_by_entity_key(rc.entities);
    auto m = cr::merge_append_only_tips({ra, rb, rc}, {{"R0", base}, {"Ra", ra}, {"Rb", rb}, {"Rc", rc}});
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_TRUE(m->conflicts.empty());
    std::vector<std::string> ids;
    for (const auto& e : m->entities) ids.push_back(e.entity_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new-a", "new-c", "only-R0", "s"}));
    EXPECT_EQ(m->entities[3].payload, (json::Value{{"v", "b"}}));
  }
  {
    SCOPED_TRACE("a failing merge ends it");
    std::vector<cd::PortableEntity> a, b;
    for (int i = 0; i < 2049; ++i) {
      a.push_back(skill("a" + std::to_string(i)));
      b.push_back(skill("b" + std::to_string(i)));
    }
    auto m = cr::merge_append_only_tips({manifest_of("Ra", {}, a), manifest_of("Rb", {}, b)}, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
  }
}

// Two devices that published at once: each tip changed one setting of the revision both started
// from. Judged against that revision, both changes survive; judged against either tip (the base
// of the device that published last), the other tip's unchanged setting undid the change.
TEST(AppendOnlyMerge, TipsAreJudgedAgainstTheirNewestCommonAncestor) {
  auto rev = [](const std::string& id, std::vector<std::string> parents, const std::string& theme,
                const std::string& font, const std::string& created_at) {
    auto m = manifest_of(id, std::move(parents), {skill("font", {}, json::Value{{"v", font}}),
                                                  skill("theme", {}, json::Value{{"v", theme}})});
    m.created_at = created_at;
    return m;
  };
  auto values = [](const cr::RevisionHistory::mapped_type& m) {
    std::map<std::string, std::string> out;
    for (const auto& e : m.entities) out[e.entity_id] = e.payload.at("v").get<std::string>();
    return out;
  };
  const auto r0 = rev("R0", {}, "old", "small", "2026-12-14T01:00:00+00:00");
  const auto r1 = rev("R1", {"R0"}, "old", "large", "2026-12-14T02:00:00+00:00");
  const auto ra = rev("Ra", {"R1"}, "dark", "large", "2026-12-14T03:00:00+00:00");
  const auto rb = rev("Rb", {"R1"}, "old", "huge", "2026-12-14T03:00:01+00:00");
  const auto rc = rev("Rc", {"R0"}, "old", "small", "2026-12-14T04:00:00+00:00");
  const cr::RevisionHistory all{{"R0", r0}, {"R1", r1}, {"Ra", ra}, {"Rb", rb}, {"Rc", rc}};
  struct Case {
    const char* name;
    std::vector<cd::RevisionManifest> tips;
    cr::RevisionHistory history;
    std::map<std::string, std::string> want;
    size_t conflicts = 0;
  };
  const Case cases[] = {
      {"both changes kept", {ra, rb}, all, {{"font", "huge"}, {"theme", "dark"}}},
      {"in either order", {rb, ra}, all, {{"font", "huge"}, {"theme", "dark"}}},
      // R0 is common too, but older: against it the font both tips took from R1 would be a change
      // on each side, Rb's into a conflict.
      {"the newest ancestor, not an older one", {ra, rb}, {{"R0", r0}, {"R1", r1}, {"Ra", ra}, {"Rb", rb}},
       {{"font", "huge"}, {"theme", "dark"}}},
      // A third tip that left R0 before R1: merged against R0, which it shares with the first two.
      {"a third tip from further back", {ra, rb, rc}, all, {{"font", "huge"}, {"theme", "dark"}}},
      // Nothing shared among what was read: every difference is a conflict, nothing is dropped.
      {"no common revision read", {ra, rb}, {{"Ra", ra}, {"Rb", rb}},
       {{"font:local", "large"}, {"font:remote", "huge"}, {"theme:local", "dark"}, {"theme:remote", "old"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = cr::merge_append_only_tips(c.tips, c.history);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    cd::RevisionManifest merged;
    merged.entities = m->entities;
    EXPECT_EQ(values(merged), c.want);
    EXPECT_EQ(m->conflicts.size(), c.conflicts);
  }
}

TEST(AppendOnlyMerge, MergeBaseIsTheNewestCommonRevisionRead) {
  auto rev = [](const std::string& id, std::vector<std::string> parents, const std::string& at) {
    auto m = manifest_of(id, std::move(parents), {});
    m.created_at = at;
    return m;
  };
  // R0 <- R1 <- Ra, R1 <- Rb; a criss-cross: X and Y both join Ra and Rb, P on X, Q on Y.
  const cr::RevisionHistory history{
      {"R0", rev("R0", {}, "2026-12-14T01:00:00+00:00")},
      {"R1", rev("R1", {"R0"}, "2026-12-14T02:00:00+00:00")},
      {"Ra", rev("Ra", {"R1"}, "2026-12-14T03:00:09+00:00")},
      {"Rb", rev("Rb", {"R1"}, "2026-12-14T03:00:00+00:00")},
      {"X", rev("X", {"Ra", "Rb"}, "2026-12-14T04:00:00+00:00")},
      {"Y", rev("Y", {"Rb", "Ra"}, "2026-12-14T04:00:05+00:00")},
      {"P", rev("P", {"X"}, "2026-12-14T05:00:00+00:00")},
      {"Q", rev("Q", {"Y"}, "2026-12-14T05:00:00+00:00")},
      {"S", rev("S", {"gone"}, "2026-12-14T05:00:00+00:00")},
      {"T", rev("T", {"gone"}, "2026-12-14T05:00:00+00:00")},
      // Damaged histories: two revisions that name each other, and one that names itself.
      {"C1", rev("C1", {"C2"}, "2026-12-14T06:00:00+00:00")},
      {"C2", rev("C2", {"C1"}, "2026-12-14T06:00:00+00:00")},
      {"L", rev("L", {"L", "R0"}, "2026-12-14T06:00:00+00:00")},
  };
  struct Case {
    std::vector<std::string> left;
    std::string right;
    const char* want;  // null: none
  };
  const Case cases[] = {
      {{"Ra"}, "Rb", "R1"},
      {{"Rb"}, "Ra", "R1"},
      {{"R1"}, "Ra", "R1"},        // a revision counts as reaching itself
      {{"P"}, "Q", "Ra"},          // two newest (Ra and Rb): the one created last
      {{"S", "Rb"}, "X", "Rb"},    // any revision of the left side counts
      {{"S"}, "T", nullptr},       // their common parent was never read
      {{"Ra"}, "unknown", nullptr},
      {{"C1"}, "C2", nullptr},     // each reaches the other: neither is the newest
      {{"L"}, "L", "L"},           // naming itself does not make it older than itself
      {{"L"}, "R1", "R0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    const cd::RevisionManifest* got = cr::merge_base_of(c.left, c.right, history);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << got->revision_id;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->revision_id, c.want);
    }
  }
}

}  // namespace
}  // namespace remote_test
