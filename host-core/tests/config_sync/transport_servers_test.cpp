// The WebDAV transport and probe against real WebDAV servers on loopback (tests/webdav):
// Nephele with content tags, Apache mod_dav_fs as it comes and with digest tags, rclone, nginx
// with dav-ext and lighttpd with mod_webdav as Debian packages them, and the fault proxy in front
// of some of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/wait.h"
#include "common/webdav_servers.h"
#include "config_sync/transport/webdav.h"

namespace ct = config_sync::transport;
namespace fs = std::filesystem;
using test_webdav::Kind;

namespace {

ct::WebDavTransport transport_for(const std::string& url, const std::string& directory) {
  ct::WebDavConfig c;
  c.endpoint = url;
  c.directory = directory;
  c.allow_insecure_http = true;
  auto t = ct::WebDavTransport::create(c);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return std::move(*t);
}

// What a server's probe finds; `weak_after_write`: its tags are weak within a second of a
// write (Apache as it comes), so a slow probe may see strong ones.
struct ServerCase {
  Kind kind;
  const char* name;
  bool conditional_writes;
  bool if_none_match = true;
  bool weak_after_write = false;
};

class RealServer : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    server_ = test_webdav::Server::start(GetParam().kind, dir_.path(), &why_);
    if (!server_) SKIP_WITHOUT_SERVER(GetParam().name << " cannot start: " << why_);
  }
  fs::path root() const { return dir_.path() / "root"; }

  test_files::TempDir dir_{"velt-webdav"};
  std::string why_;
  std::unique_ptr<test_webdav::Server> server_;
};

TEST_P(RealServer, ProbeReportsTheServersGuarantees) {
  const ServerCase& c = GetParam();
  auto t = transport_for(server_->url("/"), "Team Sync/laptop");
  const auto started = std::chrono::steady_clock::now();
  auto report = t.probe();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_TRUE(report->directory_listing);
  EXPECT_EQ(report->missing_object_status, std::nullopt);
  EXPECT_EQ(report->if_none_match, c.if_none_match);
  if (!c.weak_after_write || took < std::chrono::seconds(1)) {
    EXPECT_EQ(report->conditional_writes, c.conditional_writes);
    EXPECT_EQ(report->strong_etags, !c.weak_after_write);
    // Tried whenever there was a strong tag; proven only where strict mode can run.
    if (c.weak_after_write) {
      EXPECT_EQ(report->if_match, std::nullopt);
    } else {
      EXPECT_EQ(report->if_match, c.conditional_writes);
    }
  }
  // Every level was made, and the probe removed what it wrote there.
  ASSERT_TRUE(fs::is_directory(root() / "Team Sync" / "laptop"));
  EXPECT_TRUE(fs::is_empty(root() / "Team Sync" / "laptop"));
  // A second probe, over the leftovers of one that failed, removes those too.
  ASSERT_TRUE(t.ensure_collection(".probe").has_value());
  ASSERT_TRUE(t.put_unconditional(".probe/left-over", "x").has_value());
  auto again = t.probe();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->directory_listing);
  EXPECT_TRUE(fs::is_empty(root() / "Team Sync" / "laptop"));
}

// A collection's URL ends with "/", which every server takes (nginx takes nothing else); an
// endpoint whose own folder is missing is said to be missing.
TEST_P(RealServer, CollectionsAndAMissingFolder) {
  auto t = transport_for(server_->url("/"), "a/b");
  ASSERT_TRUE(t.ensure_collection("c/d").has_value());
  ASSERT_TRUE(t.ensure_collection("c/d").has_value());  // existing levels go on
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "c" / "d"));
  ASSERT_TRUE(t.remove_collection("c").has_value());
  EXPECT_FALSE(fs::exists(root() / "a" / "b" / "c"));
  ASSERT_TRUE(t.remove_collection("c").has_value());  // gone already counts as deleted

  auto missing = transport_for(server_->url("/no-such-folder/"), "team");
  auto made = missing.ensure_collection("vault");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message,
            "CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the "
            "endpoint URL");
  EXPECT_FALSE(fs::exists(root() / "no-such-folder"));
}

TEST_P(RealServer, FilesRoundTrip) {
  auto t = transport_for(server_->url("/"), "sync");
  ASSERT_TRUE(t.ensure_collection("vault/objects").has_value());
  ASSERT_TRUE(t.put_if_none("vault/objects/a", "first").value());
  // Servers that ignore "If-None-Match" (append-only mode only) write over the file.
  EXPECT_EQ(t.put_if_none("vault/objects/a", "again").value(), !GetParam().if_none_match);
  auto a = t.get("vault/objects/a");
  ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "absent" : a.error().message);
  EXPECT_EQ((*a)->body, GetParam().if_none_match ? "first" : "again");
  ASSERT_TRUE(t.put_unconditional("vault/objects/b", std::string(100000, 'b')).has_value());
  auto names = t.list_children("vault/objects");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(t.remove("vault/objects/a").has_value());
  ASSERT_TRUE(t.remove("vault/objects/a").has_value());  // gone already counts as deleted
  auto gone = t.get("vault/objects/a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(test_files::read(root() / "sync" / "vault" / "objects" / "b"), std::string(100000, 'b'));
}

using StrongTagServer = RealServer;

TEST_P(StrongTagServer, ConditionalReplaceFollowsTheTag) {
  auto t = transport_for(server_->url("/"), "");
  ASSERT_TRUE(t.put_if_none("head", "v1").value());
  auto first = t.get("head");
  ASSERT_TRUE(first.has_value() && first->has_value() && (*first)->etag);
  const std::string tag = *(*first)->etag;
  ASSERT_TRUE(t.put_if_match("head", "v2", tag).value());
  // Once replaced, the old tag is stale: one writer of two wins, in order.
  EXPECT_FALSE(t.put_if_match("head", "v3", tag).value());
  EXPECT_EQ(t.get("head").value()->body, "v2");
}

// rclone and nginx give strong tags but write over them whatever "If-None-Match" or "If-Match"
// says: append-only mode only.
INSTANTIATE_TEST_SUITE_P(
    Servers, RealServer,
    ::testing::Values(ServerCase{Kind::kNephele, "Nephele", true},
                      ServerCase{Kind::kApache, "Apache", false, true, true},
                      ServerCase{Kind::kApacheDigest, "ApacheDigest", true},
                      ServerCase{Kind::kRclone, "Rclone", false, false},
                      ServerCase{Kind::kNginx, "Nginx", false, false},
                      ServerCase{Kind::kLighttpd, "Lighttpd", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Apache as it comes gives weak tags right after a write, so only these serve strict mode.
INSTANTIATE_TEST_SUITE_P(
    Servers, StrongTagServer,
    ::testing::Values(ServerCase{Kind::kNephele, "Nephele", true},
                      ServerCase{Kind::kApacheDigest, "ApacheDigest", true},
                      ServerCase{Kind::kLighttpd, "Lighttpd", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A PUT cut off halfway through its body: the client sees the network text; what the server
// keeps differs (Nephele keeps a truncated file, Apache drops it).
TEST(WebDavFaultProxy, APutCutOffMidBodyIsANetworkFailure) {
  struct Case {
    Kind kind;
    const char* name;
    bool keeps_partial;
  };
  for (const Case& c : {Case{Kind::kNephele, "Nephele", true}, Case{Kind::kApache, "Apache", false}}) {
    SCOPED_TRACE(c.name);
    test_files::TempDir dir("velt-webdav");
    std::string why;
    auto server = test_webdav::Server::start(c.kind, dir.path(), &why);
    if (!server) SKIP_WITHOUT_SERVER(c.name << " cannot start: " << why);
    test_files::TempDir proxy_dir("velt-proxy");
    auto proxy = test_webdav::Server::start(Kind::kFaultProxy, proxy_dir.path(), &why,
                                            server->url("/"));
    if (!proxy) SKIP_WITHOUT_SERVER("fault proxy cannot start: " << why);
    ASSERT_TRUE(proxy->send_line(R"({"action":"cut","method":"PUT","afterBytes":1000})"));
    // The proxy confirms each rule once it holds, so the PUT below meets it.
    bool acknowledged = false;
    while (auto line = proxy->read_line(std::chrono::seconds(30))) {
      if (line->find("\"ack\"") != std::string::npos) {
        acknowledged = true;
        break;
      }
    }
    ASSERT_TRUE(acknowledged);
    auto t = transport_for(proxy->url("/"), "");
    auto r = t.put_unconditional("big", std::string(200000, 'z'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS "
              "certificate");
    const fs::path file = dir.path() / "root" / "big";
    if (c.keeps_partial) {
      ASSERT_EVENTUALLY(fs::exists(file) && fs::file_size(file) < 200000);
    } else {
      // Apache writes to a temporary file and drops it when the body breaks off.
      ASSERT_EVENTUALLY(!fs::exists(file));
    }
    // The next request goes through again.
    ASSERT_TRUE(t.put_unconditional("big", "whole").has_value());
    EXPECT_EQ(test_files::read(file), "whole");
  }
}

}  // namespace
