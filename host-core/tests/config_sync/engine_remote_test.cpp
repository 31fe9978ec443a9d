// The remote layout and strict mode: the id rule and paths, then heads, revisions, resources,
// uploads and the conditional head write against Nephele on loopback (Apache in append-only
// mode where both modes are shown), with the scripted server only for what real servers never
// do (a head without a strong tag) and for counting requests.
#include <gtest/gtest.h>

#include "common/scripted_http.h"
#include "common/wait.h"
#include "remote_fixture.h"

namespace remote_test {
namespace {

using test_webdav::Kind;

constexpr const char* kHeadJson = R"({"format":"velt-config-sync","version":1,"revisionId":"r1"})";

std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(RemoteIds, TheIdRule) {
  const std::string id128 = [] {
    std::string s = "Az09-_:.";
    while (s.size() < 128) s += "a.b-c_d:";
    return s.substr(0, 128);
  }();
  ASSERT_EQ(id128.size(), 128u);
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {id128, true},
      {id128 + "x", false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a..b", false},
      {"..", false},
      {".", false},  // names the collection itself
      {".x", false},
      {"x.", true},
      {"a.b.c", true},
      {"a:b", true},
      {"::", true},
      {"7d1c6a0e-2f3b-4c5d-9e8f-0a1b2c3d4e5f", true},
      {"a%20b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto kind : {cr::kKindVault, cr::kKindObject, cr::kKindRevision, cr::kKindDevice}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " '" + c.id + "'");
      auto r = cr::validate_remote_id(c.id, kind);
      EXPECT_EQ(r.has_value(), c.ok);
      if (!c.ok && !r) {
        EXPECT_EQ(r.error().message, "CONFIG_SYNC_INVALID: unsafe remote " + std::string(kind) + " id");
      }
    }
  }
}

TEST(RemoteIds, PathsValidateTheVaultIdFirst) {
  auto c = remote_config(ce::RemoteMode::Strict);
  EXPECT_EQ(cr::remote_path(c, "//objects/x"), cr::remote_path(c, "objects/x"));
  EXPECT_EQ(cr::remote_path(c, "/head"), std::string("vault/") + kVaultId + "/head");
  EXPECT_EQ(cr::object_path(c, "o1").value(), std::string("vault/") + kVaultId + "/objects/o1");
  EXPECT_EQ(cr::revision_path(c, "r1").value(), std::string("vault/") + kVaultId + "/revisions/r1");
  EXPECT_EQ(cr::compatibility_head_path(c, "d1").value(),
            std::string("vault/") + kVaultId + "/heads/d1");
  EXPECT_EQ(cr::head_path(c).value(), std::string("vault/") + kVaultId + "/head");
  EXPECT_EQ(cr::object_path(c, "..").error().message, "CONFIG_SYNC_INVALID: unsafe remote object id");
  EXPECT_EQ(cr::revision_path(c, "").error().message,
            "CONFIG_SYNC_INVALID: unsafe remote revision id");
  EXPECT_EQ(cr::compatibility_head_path(c, "a b").error().message,
            "CONFIG_SYNC_INVALID: unsafe remote device id");
  c.vault_id = "../other";
  for (auto r : {cr::object_path(c, ".."), cr::revision_path(c, "r"),
                 cr::compatibility_head_path(c, "d"), cr::head_path(c)})
    EXPECT_EQ(r.error().message, "CONFIG_SYNC_INVALID: unsafe remote vault id");
}

TEST(RemoteIds, HeadJsonIsCompactInDeclaredOrder) {
  EXPECT_EQ(cr::serialize_json(ce::head_for("r1")), kHeadJson);
  auto back = cr::read_head_json(R"({"revisionId":"r2","extra":[1],"version":1,"format":"f"})");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->revision_id, "r2");
  EXPECT_EQ(back->format, "f");
}

// An unsafe vault id stops every operation before it sends anything.
TEST(RemoteScripted, AnUnsafeVaultIdSendsNoRequest) {
  test_http::ScriptedServer server(
      [](const test_http::Recorded&) { return test_http::Reply::status_only(500); });
  ASSERT_TRUE(server.ok());
  auto t = transport_to(server.url("/dav"), "sync");
  auto c = remote_config(ce::RemoteMode::Strict);
  c.vault_id = ".";
  const auto key = test_key();
  const std::string want = "CONFIG_SYNC_INVALID: unsafe remote vault id";
  EXPECT_EQ(cr::ensure_remote_collections(t, c).error().message, want);
  EXPECT_EQ(cr::read_remote_head(t, c, key).error().message, want);
  EXPECT_EQ(cr::read_remote_manifest(t, c, key, "r1").error().message, want);
  EXPECT_EQ(cr::publish_head(t, c, key, ce::head_for("r1"), std::nullopt).error().message, want);
  EXPECT_EQ(cr::read_append_only_remote(t, c, key, cp::NoSyncProgress()).error().message, want);
  EXPECT_EQ(cr::publish_append_only_head(t, c, key, "d1", "r1").error().message, want);
  EXPECT_TRUE(server.requests().empty());
}

// Real servers always tag; only a scripted one serves the head without a strong tag.
TEST(RemoteScripted, AHeadNeedsAStrongTag) {
  const auto key = test_key();
  auto c = remote_config(ce::RemoteMode::Strict);
  auto sealed = config_sync::crypto::encrypt_with_key(key, "head", kVaultId, kHeadJson).value();
  struct Case {
    const char* name;
    std::optional<std::string> etag;
    bool ok;
  };
  for (const Case& k : {Case{"none", std::nullopt, false}, Case{"weak", "W/\"abc\"", false},
                        Case{"strong", "\"abc\"", true}}) {
    SCOPED_TRACE(k.name);
    test_http::ScriptedServer server([&](const test_http::Recorded& rq) {
      auto reply = test_http::Reply::with_body(200, sealed);
      if (k.etag) reply.header("ETag", *k.etag);
      EXPECT_EQ(rq.method, "GET");
      EXPECT_EQ(rq.target, std::string("/dav/sync/vault/") + kVaultId + "/head");
      return reply;
    });
    ASSERT_TRUE(server.ok());
    auto t = transport_to(server.url("/dav"), "sync");
    auto head = cr::read_remote_head(t, c, key);
    if (k.ok) {
      ASSERT_TRUE(head.has_value() && head->has_value()) << (head ? "none" : head.error().message);
      EXPECT_EQ((*head)->head.revision_id, "r1");
      EXPECT_EQ((*head)->etag, "\"abc\"");
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().message,
                "CONFIG_SYNC_UNSUPPORTED: WebDAV head does not expose a strong ETag");
    }
  }
}

class Strict : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    remote_ = Remote::start(Kind::kNephele, ce::RemoteMode::Strict, &why);
    if (!remote_) SKIP_WITHOUT_SERVER("Nephele cannot start: " << why);
  }
  Remote& r() { return *remote_; }

  std::unique_ptr<Remote> remote_;
};

TEST_F(Strict, CollectionsAreMadeOnceAndAgain) {
  const fs::path vault = r().dir() / "root" / "sync" / "vault" / kVaultId;
  for (const char* sub : {"objects", "revisions", "heads"})
    EXPECT_TRUE(fs::is_directory(vault / sub)) << sub;
  EXPECT_TRUE(cr::ensure_remote_collections(r().t(), r().config()).has_value());
}

TEST_F(Strict, HeadReads) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no head
    std::string purpose;
    std::string want;  // revision id, "none", or the error's outermost text
    std::string cause = "";
  };
  const Case cases[] = {
      {"absent", std::nullopt, "head", "none"},
      {"plain", kHeadJson, "head", "r1"},
      {"extra key",
       R"({"format":"velt-config-sync","version":1,"revisionId":"r2","writer":{"x":1}})", "head",
       "r2"},
      {"version 2", R"({"format":"velt-config-sync","version":2,"revisionId":"r1"})", "head",
       "CONFIG_SYNC_UNSUPPORTED: remote head format is not supported"},
      {"other format", R"({"format":"velt-config-sync ","version":1,"revisionId":"r1"})", "head",
       "CONFIG_SYNC_UNSUPPORTED: remote head format is not supported"},
      {"no revision", R"({"format":"velt-config-sync","version":1})", "head", "decode remote head",
       "missing field `revisionId` at line 1 column 41"},
      {"unsafe revision", R"({"format":"velt-config-sync","version":1,"revisionId":".."})", "head",
       "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {"other purpose", kHeadJson, "append-head/" + std::string(kDeviceId),
       "CONFIG_SYNC_CRYPTO: authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.json) {
      r().plant("head", c.purpose, *c.json);
    } else {
      ASSERT_TRUE(r().t().remove(cr::remote_path(r().config(), "head")).has_value());
    }
    auto head = cr::read_remote_head(r().t(), r().config(), r().key());
    if (c.want == "none") {
      ASSERT_TRUE(head.has_value()) << head.error().message;
      EXPECT_FALSE(head->has_value());
    } else if (c.want.starts_with("r")) {
      ASSERT_TRUE(head.has_value() && head->has_value()) << (head ? "none" : head.error().message);
      EXPECT_EQ((*head)->head.revision_id, c.want);
      EXPECT_FALSE((*head)->etag.empty());
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().message, c.want);
      if (!c.cause.empty()) {
        EXPECT_EQ(head.error().causes, std::vector<std::string>{c.cause});
      }
    }
  }
  // Fewer bytes than a nonce: the truncation text.
  r().plant_raw("head", "short");
  EXPECT_EQ(cr::read_remote_head(r().t(), r().config(), r().key()).error().message,
            "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
}

TEST_F(Strict, ManifestChecks) {
  auto base = [](const std::string& id) {
    return manifest_of(id, {"r0"}, {skill("a", {"o1"}), skill("b")});
  };
  struct Case {
    const char* name;
    std::function<void(cd::RevisionManifest&)> change;
    std::string want;  // "" for accepted
  };
  const std::string invalid = "CONFIG_SYNC_UNSUPPORTED: remote revision is invalid";
  const std::string too_large = "CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large";
  const std::string mismatch =
      "CONFIG_SYNC_INVALID: remote revision resource references do not match";
  const Case cases[] = {
      {"as written", [](auto&) {}, ""},
      {"other id", [](auto& m) { m.revision_id = "elsewhere"; }, invalid},
      {"other format", [](auto& m) { m.format = "velt-config-revisions"; }, invalid},
      {"version 2", [](auto& m) { m.version = 2; }, invalid},
      {"4096 entities",
       [](auto& m) {
         m.entities.clear();
         for (int i = 0; i < 4096; ++i) m.entities.push_back(skill("s" + std::to_string(i)));
         m.resource_ids.clear();
       },
       ""},
      {"4097 entities",
       [](auto& m) {
         for (int i = 0; i < 4095; ++i) m.entities.push_back(skill("s" + std::to_string(i)));
       },
       invalid},
      {"4097 resource ids",
       [](auto& m) {
         for (int i = 0; i < 4096; ++i) m.resource_ids.push_back("x" + std::to_string(i));
       },
       invalid},
      {"unsafe parent", [](auto& m) { m.parents = {"r0", "a b"}; },
       "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {"unknown domain", [](auto& m) { m.entities[1].domain = "widgets"; },
       "CONFIG_SYNC_UNSUPPORTED: remote domain widgets is not supported"},
      {"entity id 256", [](auto& m) { m.entities[1].entity_id = std::string(256, 'i'); }, ""},
      {"entity id 257", [](auto& m) { m.entities[1].entity_id = std::string(257, 'i'); },
       too_large},
      {"label 512", [](auto& m) { m.entities[1].label = std::string(512, 'l'); }, ""},
      {"label 513", [](auto& m) { m.entities[1].label = std::string(513, 'l'); }, too_large},
      // A string payload's compact JSON is its length plus the two quotes.
      {"payload 512 KiB", [](auto& m) { m.entities[1].payload = std::string(524286, 'p'); }, ""},
      {"payload over", [](auto& m) { m.entities[1].payload = std::string(524287, 'p'); },
       too_large},
      {"listed, unused", [](auto& m) { m.resource_ids.push_back("o2"); }, mismatch},
      {"used, unlisted", [](auto& m) { m.entities[1].resource_ids = {"o2"}; }, mismatch},
      {"unsafe object id",
       [](auto& m) {
         m.entities[1].resource_ids = {"a/b"};
         m.resource_ids.push_back("a/b");
       },
       "CONFIG_SYNC_INVALID: unsafe remote object id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(n++);
    auto m = base(id);
    c.change(m);
    r().plant_manifest_text(id, cr::serialize_json(m));
    auto got = cr::read_remote_manifest(r().t(), r().config(), r().key(), id);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, m);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
    }
  }

  auto missing = cr::read_remote_manifest(r().t(), r().config(), r().key(), "never-written");
  EXPECT_EQ(missing.error().message, "CONFIG_SYNC_REMOTE: referenced revision is missing");
  r().plant_manifest_text("broken", R"({"format":"velt-config-revision")");
  auto broken = cr::read_remote_manifest(r().t(), r().config(), r().key(), "broken");
  EXPECT_EQ(broken.error().message, "decode remote revision");
  // A revision copied to another name does not open there.
  r().plant("revisions/copied", cr::manifest_purpose("m0"), cr::serialize_json(base("copied")));
  EXPECT_EQ(cr::read_remote_manifest(r().t(), r().config(), r().key(), "copied").error().message,
            "CONFIG_SYNC_CRYPTO: authentication failed");
}

TEST_F(Strict, ResourcesAreReadUpToTwoMiB) {
  const std::string edge(cr::kMaxResourceBytes, 'e');
  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: the object is absent
    std::string want;
  };
  const Case cases[] = {
      {"2 MiB", edge, ""},
      {"2 MiB + 1", edge + "e", "CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large"},
      {"absent", std::nullopt, "CONFIG_SYNC_REMOTE: referenced resource is missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rev = "big" + std::to_string(n);
    const std::string obj = "obj" + std::to_string(n++);
    r().plant_manifest(manifest_of(rev, {}, {skill("a", {obj})}));
    if (c.data) r().plant_resource(obj, *c.data);
    auto got = cr::read_remote_revision(r().t(), r().config(), r().key(), rev, cp::NoSyncProgress());
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->resources.at(obj).size(), edge.size());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST_F(Strict, UploadReportsProgressAndReadsBack) {
  // Ids sort in the order of their sizes.
  auto snap = snapshot_of("rev-1", {{"a1", std::string(10, 'a')},
                                    {"b2", std::string(20, 'b')},
                                    {"c3", std::string(30, 'c')}});
  Recorder up;
  auto uploaded = cr::upload_snapshot(r().t(), r().config(), r().key(), snap, up);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
  using T = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>;
  EXPECT_EQ(up.tuples(), (std::vector<T>{{"upload", 0, 3, 0, 60},
                                         {"upload", 1, 3, 10, 60},
                                         {"upload", 2, 3, 30, 60},
                                         {"upload", 3, 3, 60, 60}}));
  // What is on the server is sealed, never plain.
  EXPECT_EQ(r().fetch("objects/a1")->size(), 10u + 28u);
  EXPECT_EQ(r().fetch("objects/a1")->find("aaaaaaaaaa"), std::string::npos);

  Recorder down;
  auto back = cr::read_remote_revision(r().t(), r().config(), r().key(), "rev-1", down);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, snap);
  EXPECT_EQ(down.tuples(), (std::vector<T>{{"download", 0, 3, 0, 0},
                                           {"download", 1, 3, 10, 0},
                                           {"download", 2, 3, 30, 0},
                                           {"download", 3, 3, 60, 0}}));
}

TEST_F(Strict, UploadRefusesLocalRevisionsOutsideTheLimits) {
  const std::string too_large = "CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large";
  const std::string entity = "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported";
  const std::string mismatch =
      "CONFIG_SYNC_INVALID: local revision resource references do not match";
  struct Case {
    const char* name;
    std::function<void(cd::LocalSnapshot&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"4097 entities",
       [](auto& s) {
         for (int i = 0; i < 4096; ++i) s.manifest.entities.push_back(skill("s" + std::to_string(i)));
       },
       too_large},
      {"4097 resources",
       [](auto& s) {
         for (int i = 0; i < 4096; ++i) s.resources.emplace("x" + std::to_string(i), bytes_of("x"));
       },
       too_large},
      {"listed, not held", [](auto& s) { s.manifest.resource_ids.push_back("o9"); }, mismatch},
      {"held, not listed", [](auto& s) { s.resources.emplace("o9", bytes_of("x")); }, mismatch},
      {"entity id 257", [](auto& s) { s.manifest.entities[0].entity_id = std::string(257, 'i'); },
       entity},
      {"label 513", [](auto& s) { s.manifest.entities[0].label = std::string(513, 'l'); }, entity},
      {"payload over",
       [](auto& s) { s.manifest.entities[0].payload = std::string(524287, 'p'); }, entity},
      {"unknown domain", [](auto& s) { s.manifest.entities[0].domain = "widgets"; }, entity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = snapshot_of("refused", {{"o1", "one"}});
    c.change(snap);
    Recorder rec;
    auto up = cr::upload_snapshot(r().t(), r().config(), r().key(), snap, rec);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().message, c.want);
    EXPECT_TRUE(rec.tuples().empty());
  }
  // Nothing was written.
  EXPECT_FALSE(r().fetch("objects/o1").has_value());
  EXPECT_FALSE(r().fetch("revisions/refused").has_value());
}

TEST_F(Strict, PublishHeadFollowsTheTag) {
  auto head = [&] { return cr::read_remote_head(r().t(), r().config(), r().key()).value(); };
  ASSERT_FALSE(head().has_value());
  // No head yet: created without a tag.
  ASSERT_TRUE(cr::publish_head(r().t(), r().config(), r().key(), ce::head_for("r1"), std::nullopt)
                  .value());
  const auto first = head();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->head.revision_id, "r1");
  // The head as stored is the compact record, sealed under "head".
  auto plain = config_sync::crypto::decrypt_with_key(r().key(), "head", kVaultId,
                                                     *r().fetch("head"));
  EXPECT_EQ(plain.value(), kHeadJson);
  // Moved on with the tag just read.
  ASSERT_TRUE(
      cr::publish_head(r().t(), r().config(), r().key(), ce::head_for("r2"), first->etag).value());
  const auto second = head();
  ASSERT_EQ(second->head.revision_id, "r2");
  ASSERT_NE(second->etag, first->etag);
  // A stale tag, and no tag while a head exists, are refused and change nothing.
  EXPECT_FALSE(
      cr::publish_head(r().t(), r().config(), r().key(), ce::head_for("r3"), first->etag).value());
  EXPECT_FALSE(cr::publish_head(r().t(), r().config(), r().key(), ce::head_for("r4"), std::nullopt)
                   .value());
  EXPECT_EQ(head()->head.revision_id, "r2");
}

// Existing immutable files are accepted exactly when they open to the same bytes, in both modes;
// a file with other content is never overwritten.
TEST(RemoteUpload, ExistingFilesInBothModes) {
  struct ModeCase {
    Kind kind;
    ce::RemoteMode mode;
    const char* name;
  };
  for (const ModeCase& mc : {ModeCase{Kind::kNephele, ce::RemoteMode::Strict, "strict, Nephele"},
                             ModeCase{Kind::kApache, ce::RemoteMode::AppendOnly,
                                      "append-only, Apache"}}) {
    SCOPED_TRACE(mc.name);
    std::string why;
    auto remote = Remote::start(mc.kind, mc.mode, &why);
    if (!remote) SKIP_WITHOUT_SERVER(why);
    Remote& r = *remote;
    const cp::NoSyncProgress quiet;
    auto s1 = snapshot_of("rev-1", {{"o1", "one"}, {"o2", "two"}});
    ASSERT_TRUE(cr::upload_snapshot(r.t(), r.config(), r.key(), s1, quiet).has_value());
    const auto o1 = r.fetch("objects/o1");
    // The same revision again, and another revision sharing the resources.
    auto again = cr::upload_snapshot(r.t(), r.config(), r.key(), s1, quiet);
    EXPECT_TRUE(again.has_value()) << again.error().message;
    auto s2 = snapshot_of("rev-2", {{"o1", "one"}, {"o2", "two"}, {"o3", "three"}}, {"rev-1"});
    auto shared = cr::upload_snapshot(r.t(), r.config(), r.key(), s2, quiet);
    EXPECT_TRUE(shared.has_value()) << shared.error().message;
    // Sealed afresh each time, but never rewritten: the stored bytes stay those of the first.
    EXPECT_EQ(r.fetch("objects/o1"), o1);
    auto back = cr::read_remote_revision(r.t(), r.config(), r.key(), "rev-2", quiet);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, s2);

    struct Clash {
      const char* name;
      std::function<void()> plant;
      cd::LocalSnapshot snapshot;
      std::string want;
      std::string kept_at;
    };
    std::vector<Clash> clashes = {
        {"other resource bytes", [&] { r.plant_resource("c1", "not these"); },
         snapshot_of("rev-3", {{"c1", "these"}}), "CONFIG_SYNC_CRYPTO: immutable resource id collision",
         "objects/c1"},
        // Append-only mode writes revisions unconditionally (their ids are fresh random ids),
        // so only strict mode meets this one.
        {"other revision", [&] { r.plant_manifest(manifest_of("rev-4", {}, {skill("z")})); },
         snapshot_of("rev-4", {{"o1", "one"}}),
         mc.mode == ce::RemoteMode::Strict ? "CONFIG_SYNC_CRYPTO: immutable revision id collision"
                                           : "",
         "revisions/rev-4"},
        // A file that does not open under the object's name (what a cut upload leaves) is
        // written again.
        {"foreign object", [&] { r.plant_raw("objects/c2", std::string(64, 'g')); },
         snapshot_of("rev-5", {{"c2", "mine"}}), "", "objects/c2"},
    };
    for (auto& c : clashes) {
      SCOPED_TRACE(c.name);
      c.plant();
      const auto before = r.fetch(c.kept_at);
      auto up = cr::upload_snapshot(r.t(), r.config(), r.key(), c.snapshot, quiet);
      if (c.want.empty()) {
        EXPECT_TRUE(up.has_value()) << up.error().message;
        continue;
      }
      ASSERT_FALSE(up.has_value());
      EXPECT_EQ(up.error().message, c.want);
      EXPECT_EQ(r.fetch(c.kept_at), before);
    }
  }
}

// A PUT cut off half-way: Nephele keeps the truncated file, which does not open, so the next
// upload of that resource writes it again; Apache drops it. Either way the next upload succeeds
// and another client reads the revision.
TEST(RemoteUpload, AfterACutOffPut) {
  struct Case {
    Kind kind;
    ce::RemoteMode mode;
    const char* name;
    bool keeps_partial;
  };
  for (const Case& c : {Case{Kind::kNephele, ce::RemoteMode::Strict, "Nephele", true},
                        Case{Kind::kApache, ce::RemoteMode::AppendOnly, "Apache", false}}) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto remote = Remote::start(c.kind, c.mode, &why);
    if (!remote) SKIP_WITHOUT_SERVER(why);
    test_files::TempDir proxy_dir("velt-proxy");
    auto proxy = test_webdav::Server::start(Kind::kFaultProxy, proxy_dir.path(), &why,
                                            remote->server().url("/"));
    if (!proxy) SKIP_WITHOUT_SERVER("fault proxy cannot start: " << why);
    const std::string object = "big";
    const std::string path = "/sync/" + cr::object_path(remote->config(), object).value();
    ASSERT_TRUE(proxy->send_line(R"({"action":"cut","method":"PUT","path":")" + path +
                                 R"(","afterBytes":1000})"));
    bool acknowledged = false;
    while (auto line = proxy->read_line(std::chrono::seconds(30))) {
      if (line->find("\"ack\"") != std::string::npos) {
        acknowledged = true;
        break;
      }
    }
    ASSERT_TRUE(acknowledged);
    auto via_proxy = transport_to(proxy->url("/"), "sync");
    auto snap = snapshot_of("rev-1", {{object, std::string(200000, 'z')}});
    const cp::NoSyncProgress quiet;
    auto cut = cr::upload_snapshot(via_proxy, remote->config(), remote->key(), snap, quiet);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message,
              "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS "
              "certificate");
    if (c.keeps_partial) {
      const fs::path file = remote->dir() / "root" / "sync" / cr::object_path(remote->config(), object).value();
      ASSERT_EVENTUALLY(fs::exists(file));
      // Whatever part of the body the server kept, it does not open.
      const auto kept = test_files::read(file);
      EXPECT_LT(kept.size(), 200000u + 28u);
      auto opened = config_sync::crypto::decrypt_with_key(remote->key(), cr::resource_purpose(object),
                                                          kVaultId, kept);
      ASSERT_FALSE(opened.has_value());
      auto next = cr::upload_snapshot(via_proxy, remote->config(), remote->key(), snap, quiet);
      ASSERT_TRUE(next.has_value()) << next.error().message;
      auto again = config_sync::crypto::decrypt_with_key(
          remote->key(), cr::resource_purpose(object), kVaultId, test_files::read(file));
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_EQ(*again, std::string(200000, 'z'));
    } else {
      auto next = cr::upload_snapshot(via_proxy, remote->config(), remote->key(), snap, quiet);
      ASSERT_TRUE(next.has_value()) << next.error().message;
      auto other = transport_to(remote->server().url("/"), "sync");
      auto back = cr::read_remote_revision(other, remote->config(), remote->key(), "rev-1", quiet);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(text_of(back->resources.at(object)), std::string(200000, 'z'));
    }
  }
}

}  // namespace
}  // namespace remote_test
