// The server probe against a scripted WebDAV server whose guarantees each case switches off:
// the report, the failures, and the exact requests of a probe.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/scripted_http.h"
#include "config_sync/transport/webdav.h"
#include "text/uuid.h"

namespace ct = config_sync::transport;
using test_http::Recorded;
using test_http::Reply;
using test_http::ScriptedServer;

namespace {

// A small in-memory WebDAV server below /dav/sync with switches for what it honours.
struct FakeDav {
  bool honour_if_none = true;
  bool honour_if_match = true;
  enum class Tag { kStrong, kWeak, kNone } tag = Tag::kStrong;
  int propfind_status = 207;
  enum class Hrefs { kSameOrigin, kOtherOrigin, kOtherEscaping } hrefs = Hrefs::kSameOrigin;
  int missing_status = 404;
  int delete_status = 204;
  int mkcol_status = 201;
  bool create_always_412 = false;

  std::mutex mu;
  std::map<std::string, std::pair<std::string, int>> files;  // target -> body, version
  int next_version = 1;

  std::string etag_of(int version) const { return "\"v" + std::to_string(version) + "\""; }

  Reply operator()(const Recorded& rq) {
    std::lock_guard lock(mu);
    auto it = files.find(rq.target);
    const bool exists = it != files.end();
    if (rq.method == "MKCOL") return Reply::status_only(mkcol_status);
    if (rq.method == "PUT") {
      if (create_always_412 && rq.header("if-none-match")) return Reply::status_only(412);
      if (honour_if_none && rq.header("if-none-match") && exists) return Reply::status_only(412);
      if (auto m = rq.header("if-match"); m && honour_if_match) {
        if (!exists || etag_of(it->second.second) != *m) return Reply::status_only(412);
      }
      files[rq.target] = {rq.body, next_version++};
      return Reply::status_only(exists ? 204 : 201);
    }
    if (rq.method == "GET") {
      if (!exists) return Reply::status_only(missing_status);
      Reply r = Reply::with_body(200, it->second.first);
      if (tag == Tag::kStrong) r.header("ETag", etag_of(it->second.second));
      if (tag == Tag::kWeak) r.header("ETag", "W/" + etag_of(it->second.second));
      return r;
    }
    if (rq.method == "DELETE") {
      if (delete_status >= 200 && delete_status < 300) {
        // A collection goes with all it holds.
        std::erase_if(files, [&](const auto& f) {
          return f.first == rq.target || (rq.target.ends_with('/') && f.first.starts_with(rq.target));
        });
      }
      return Reply::status_only(delete_status);
    }
    if (rq.method == "PROPFIND") {
      if (propfind_status != 207) return Reply::status_only(propfind_status);
      const std::string dir = rq.target.ends_with('/') ? rq.target : rq.target + "/";
      std::string body = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + dir +
                         "</D:href></D:response>";
      for (const auto& [target, _] : files) {
        if (!target.starts_with(dir)) continue;
        std::string name = target.substr(dir.size());
        std::string href = dir + name;
        if (hrefs == Hrefs::kOtherOrigin) href = "http://elsewhere.example" + href;
        if (hrefs == Hrefs::kOtherEscaping) {
          std::string escaped;
          for (char c : name) escaped += c == '-' ? std::string("%2D") : std::string(1, c);
          href = dir + escaped;
        }
        body += "<D:response><D:href>" + href + "</D:href></D:response>";
      }
      return Reply::with_body(207, body + "</D:multistatus>");
    }
    return Reply::status_only(405);
  }
};

// A transport for the directory "sync" below the scripted server's "/dav".
Result<ct::WebDavTransport> transport_at(const ScriptedServer& server) {
  ct::WebDavConfig c;
  c.endpoint = server.url("/dav");
  c.directory = "sync";
  c.allow_insecure_http = true;
  return ct::WebDavTransport::create(c);
}

struct Probed {
  Result<ct::ProbeReport> report;
  std::vector<Recorded> requests;
  size_t files_left;
};

template <class Setup>
Probed probe_with(Setup setup) {
  FakeDav dav;
  setup(dav);
  ScriptedServer server([&](const Recorded& rq) { return dav(rq); });
  auto t = transport_at(server);
  EXPECT_TRUE(t.has_value());
  auto report = t->probe();
  std::lock_guard lock(dav.mu);
  return Probed{std::move(report), server.requests(), dav.files.size()};
}

std::vector<std::string> methods(const std::vector<Recorded>& rqs) {
  std::vector<std::string> out;
  for (const auto& r : rqs) out.push_back(r.method);
  return out;
}

using Methods = std::vector<std::string>;

TEST(WebDavProbe, AServerThatHonoursEverything) {
  auto p = probe_with([](FakeDav&) {});
  ASSERT_TRUE(p.report.has_value()) << p.report.error().message;
  EXPECT_TRUE(p.report->conditional_writes);
  EXPECT_TRUE(p.report->directory_listing);
  EXPECT_TRUE(p.report->strong_etags);
  EXPECT_TRUE(p.report->if_none_match);
  EXPECT_EQ(p.report->if_match, true);
  EXPECT_EQ(p.report->missing_object_status, std::nullopt);
  EXPECT_EQ(p.files_left, 0u);

  const auto& rq = p.requests;
  ASSERT_EQ(methods(rq), (Methods{"MKCOL", "MKCOL", "PUT", "PUT", "GET", "PUT", "PUT", "GET",
                                  "PROPFIND", "DELETE", "GET", "DELETE"}));
  // A collection's URL ends with "/"; the files' and the listing's stay as they are.
  EXPECT_EQ(rq[0].target, "/dav/sync/");
  EXPECT_EQ(rq[1].target, "/dav/sync/.probe/");
  const std::string file = rq[2].target;
  ASSERT_TRUE(file.starts_with("/dav/sync/.probe/"));
  EXPECT_TRUE(text::is_uuid_v4_text(file.substr(17))) << file;
  for (size_t i = 2; i + 1 < rq.size(); ++i) {
    if (rq[i].method != "PROPFIND") {
      EXPECT_EQ(rq[i].target, file) << i;
    }
  }
  EXPECT_EQ(rq[8].target, "/dav/sync/.probe");
  EXPECT_EQ(rq[2].body, "velt-config-sync-probe");
  EXPECT_EQ(rq[2].header("if-none-match"), "*");
  EXPECT_EQ(rq[3].body, "velt-config-sync-probe-2");
  EXPECT_EQ(rq[3].header("if-none-match"), "*");
  EXPECT_EQ(rq[5].body, "velt-config-sync-probe-2");
  EXPECT_EQ(rq[5].header("if-match"), "\"v1\"");  // the tag of the first read
  EXPECT_EQ(rq[6].body, "velt-config-sync-stale");
  EXPECT_EQ(rq[6].header("if-match"), "\"v1\"");  // stale by now
  EXPECT_EQ(rq[8].header("depth"), "1");
  EXPECT_EQ(rq[11].target, "/dav/sync/.probe/");  // the probe's collection goes too
}

TEST(WebDavProbe, MissingGuaranteesAreReportedNotFailed) {
  // What each observation found: strong tags, if-none-match, if-match (none: not tried).
  struct Found {
    bool etags = true;
    bool if_none_match = true;
    std::optional<bool> if_match = true;
  };
  struct Case {
    const char* name;
    std::function<void(FakeDav&)> setup;
    bool conditional;
    bool listing;
    std::optional<uint16_t> missing;
    Methods sequence;
    Found found = {};
  };
  const Methods kFull{"MKCOL", "MKCOL", "PUT", "PUT", "GET", "PUT", "PUT", "GET",
                      "PROPFIND", "DELETE", "GET", "DELETE"};
  const Methods kNoIfMatch{"MKCOL", "MKCOL", "PUT", "PUT", "GET", "GET", "PROPFIND", "DELETE",
                           "GET", "DELETE"};
  const std::vector<Case> cases = {
      {"ignores if-none-match", [](FakeDav& d) { d.honour_if_none = false; }, false, true, {},
       kFull, {true, false, true}},
      {"weak tags only", [](FakeDav& d) { d.tag = FakeDav::Tag::kWeak; }, false, true, {},
       kNoIfMatch, {false, true, std::nullopt}},
      {"no tags", [](FakeDav& d) { d.tag = FakeDav::Tag::kNone; }, false, true, {}, kNoIfMatch,
       {false, true, std::nullopt}},
      {"ignores if-match", [](FakeDav& d) { d.honour_if_match = false; }, false, true, {}, kFull,
       {true, true, false}},
      {"ignores both", [](FakeDav& d) { d.honour_if_match = d.honour_if_none = false; }, false,
       true, {}, kFull, {true, false, false}},
      {"listing refused with 405", [](FakeDav& d) { d.propfind_status = 405; }, true, false, {},
       kFull},
      {"listing refused with 501", [](FakeDav& d) { d.propfind_status = 501; }, true, false, {},
       kFull},
      {"listing under another origin",
       [](FakeDav& d) { d.hrefs = FakeDav::Hrefs::kOtherOrigin; }, true, false, {}, kFull},
      {"listing with other escaping",
       [](FakeDav& d) { d.hrefs = FakeDav::Hrefs::kOtherEscaping; }, true, false, {}, kFull},
      {"502 for a missing file", [](FakeDav& d) { d.missing_status = 502; }, true, true, 502,
       kFull},
      {"410 for a missing file", [](FakeDav& d) { d.missing_status = 410; }, true, true, {},
       kFull},
      {"deleted file still served", [](FakeDav& d) { d.delete_status = 404; }, true, true, {},
       kFull},
      {"collections exist already", [](FakeDav& d) { d.mkcol_status = 405; }, true, true, {},
       kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = probe_with(c.setup);
    ASSERT_TRUE(p.report.has_value()) << p.report.error().message;
    EXPECT_EQ(p.report->conditional_writes, c.conditional);
    EXPECT_EQ(p.report->directory_listing, c.listing);
    EXPECT_EQ(p.report->missing_object_status, c.missing);
    EXPECT_EQ(p.report->strong_etags, c.found.etags);
    EXPECT_EQ(p.report->if_none_match, c.found.if_none_match);
    EXPECT_EQ(p.report->if_match, c.found.if_match);
    EXPECT_EQ(methods(p.requests), c.sequence);
  }
}

TEST(WebDavProbe, AServerThatIgnoresIfMatchKeepsTheStaleWrite) {
  FakeDav dav;
  dav.honour_if_match = false;
  dav.delete_status = 500;  // keeps the file so its content can be seen
  ScriptedServer server([&](const Recorded& rq) { return dav(rq); });
  auto t = transport_at(server);
  auto r = t->probe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "CONFIG_SYNC_SERVER: WebDAV delete returned 500 Internal Server Error");
  std::lock_guard lock(dav.mu);
  ASSERT_EQ(dav.files.size(), 1u);
  EXPECT_EQ(dav.files.begin()->second.first, "velt-config-sync-stale");
}

// A failure ends the probe's steps at once; the collection it made goes with whatever it holds,
// unless the server could not be reached.
TEST(WebDavProbe, FailuresEndTheProbeAndRemoveWhatItMade) {
  struct Case {
    const char* name;
    std::function<void(FakeDav&)> setup;
    std::string error;
    Methods sequence;
    size_t files_left;
  };
  const std::vector<Case> cases = {
      {"the first create reports an existing file",
       [](FakeDav& d) { d.create_always_412 = true; },
       "CONFIG_SYNC_REMOTE: probe object unexpectedly existed",
       {"MKCOL", "MKCOL", "PUT", "DELETE"}, 0},
      {"listing forbidden", [](FakeDav& d) { d.propfind_status = 403; },
       "CONFIG_SYNC_PERMISSION: WebDAV directory listing returned 403 Forbidden",
       {"MKCOL", "MKCOL", "PUT", "PUT", "GET", "PUT", "PUT", "GET", "PROPFIND", "DELETE"}, 0},
      {"collections refused", [](FakeDav& d) { d.mkcol_status = 401; },
       "CONFIG_SYNC_AUTH: WebDAV collection create returned 401 Unauthorized", {"MKCOL"}, 0},
      {"the endpoint's folder is missing", [](FakeDav& d) { d.mkcol_status = 409; },
       "CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the endpoint URL",
       {"MKCOL"}, 0},
      // Leftovers of earlier probes make the listing too long; they go with the collection.
      {"too many leftovers",
       [](FakeDav& d) {
         for (int i = 0; i < 4096; ++i) d.files["/dav/sync/.probe/old-" + std::to_string(i)] = {"x", 0};
       },
       "CONFIG_SYNC_LIMIT_EXCEEDED: WebDAV directory has too many entries",
       {"MKCOL", "MKCOL", "PUT", "PUT", "GET", "PUT", "PUT", "GET", "PROPFIND", "DELETE"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = probe_with(c.setup);
    ASSERT_FALSE(p.report.has_value());
    EXPECT_EQ(p.report.error().message, c.error);
    EXPECT_EQ(methods(p.requests), c.sequence);
    EXPECT_EQ(p.files_left, c.files_left);
  }
}

// Another probe's clean-up takes ".probe" away, with this probe's file, just before request `at`
// of this one (from 0: MKCOL, MKCOL, PUT, PUT, GET, PUT, PUT, GET, PROPFIND, DELETE, ...). Until
// its listing is done the probe fails, at the latest when it lists; after that it ends with true
// findings. Run again, it succeeds.
TEST(WebDavProbe, AProbeWhoseCollectionVanishesFailsUntilItHasListed) {
  const std::string collection = "/dav/sync/.probe";
  for (size_t at = 2; at <= 9; ++at) {
    SCOPED_TRACE(at);
    FakeDav dav;
    std::mutex mu;
    size_t seen = 0;
    bool gone = false;
    ScriptedServer server([&](const Recorded& rq) {
      {
        std::lock_guard lock(mu);
        if (seen++ == at) {
          gone = true;
          std::lock_guard files_lock(dav.mu);
          std::erase_if(dav.files,
                        [&](const auto& f) { return f.first.starts_with(collection + "/"); });
        }
        if (rq.method == "MKCOL" && rq.target == collection + "/") gone = false;
        if (gone && rq.target.starts_with(collection) && rq.method != "DELETE") {
          // A file cannot be put into a missing collection; nothing in it can be read or listed.
          return Reply::status_only(rq.method == "PUT" ? 409 : 404);
        }
      }
      return dav(rq);
    });
    auto t = transport_at(server);
    ASSERT_TRUE(t.has_value());
    auto first = t->probe();
    if (at <= 8) {
      ASSERT_FALSE(first.has_value());
      EXPECT_LE(server.requests().size(), 10u) << first.error().message;  // up to the listing
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().message;
      EXPECT_TRUE(first->conditional_writes);
      EXPECT_TRUE(first->directory_listing);
    }
    auto again = t->probe();
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(again->conditional_writes);
    EXPECT_TRUE(again->directory_listing);
  }
}

// A server gone mid-probe gets no clean-up requests it could not answer.
TEST(WebDavProbe, AnUnreachableServerIsNotCleanedUp) {
  FakeDav dav;
  std::atomic<int> seen{0};
  ScriptedServer server([&](const Recorded& rq) {
    if (++seen > 3) return Reply::reset();
    return dav(rq);
  });
  auto t = transport_at(server);
  auto r = t->probe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "CONFIG_SYNC_NETWORK");
  EXPECT_EQ(methods(server.requests()).back(), "PUT");
}

}  // namespace
