// The WebDAV transport's pure rules: endpoints, directories, object URLs, entity tags, status
// texts, XML unescaping, the offline test and the listing parser on fixed bodies.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_sync/transport/errors.h"
#include "config_sync/transport/listing.h"
#include "config_sync/transport/url.h"
#include "config_sync/transport/webdav.h"

namespace ct = config_sync::transport;

namespace {

ct::WebDavConfig config(std::string endpoint, bool relaxed = true, std::string directory = "") {
  ct::WebDavConfig c;
  c.endpoint = std::move(endpoint);
  c.directory = std::move(directory);
  c.allow_insecure_http = relaxed;
  return c;
}

constexpr const char* kMustUseHttps = "CONFIG_SYNC_INVALID: WebDAV endpoint must use HTTPS";
constexpr const char* kNeedsRelaxed =
    "CONFIG_SYNC_INVALID: HTTP requires the relaxed network policy";
constexpr const char* kUserinfo = "CONFIG_SYNC_INVALID: endpoint must not contain userinfo";
constexpr const char* kNotLocal =
    "CONFIG_SYNC_INVALID: HTTP is limited to localhost, .local, or private LAN addresses";
constexpr const char* kUnsafeSegment =
    "CONFIG_SYNC_INVALID: remote directory contains an unsafe path segment";
constexpr const char* kUnsupportedChar =
    "CONFIG_SYNC_INVALID: remote directory contains an unsupported character";

TEST(WebDavEndpoint, NormalisesOrRefusesInOrder) {
  struct Case {
    const char* endpoint;
    bool relaxed;
    const char* expect;  // the endpoint URL, or the error text
  };
  const Case cases[] = {
      {"https://example.com/dav", false, "https://example.com/dav/"},
      {"https://example.com/dav///", false, "https://example.com/dav/"},
      {"https://example.com", false, "https://example.com/"},
      {"https://example.com/dav?x=1#frag", false, "https://example.com/dav/"},
      {"  HTTPS://example.com/dav \n", false, "https://example.com/dav/"},
      {"ftp://example.com/dav", true, kMustUseHttps},
      {"http://192.168.1.20:8080/dav", true, "http://192.168.1.20:8080/dav/"},
      {"http://192.168.1.20:8080/dav", false, kNeedsRelaxed},
      {"http://8.8.8.8/dav", true, kNotLocal},
      {"https://8.8.8.8/dav", false, "https://8.8.8.8/dav/"},
      {"https://user@example.com/", false, kUserinfo},
      {"https://user:secret@example.com/", false, kUserinfo},
      {"https://user:@example.com/", false, kUserinfo},
      {"https://:@example.com/", false, kUserinfo},
      // Order: the policy test comes before userinfo, userinfo before the local-host rule.
      {"http://user@8.8.8.8/", false, kNeedsRelaxed},
      {"http://user@8.8.8.8/", true, kUserinfo},
      {"http://LOCALHOST./", true, "http://LOCALHOST./"},
      {"http://nas.local:5005/webdav", true, "http://nas.local:5005/webdav/"},
      {"http://[fd12::1]/", true, "http://[fd12::1]/"},
      {"http://[::ffff:10.0.0.1]/", true, kNotLocal},
      {"http://example.com/", true, kNotLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto t = ct::WebDavTransport::create(config(c.endpoint, c.relaxed));
    if (std::string(c.expect).starts_with("CONFIG_SYNC_")) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message, c.expect);
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().message;
      EXPECT_EQ(t->endpoint().text(), c.expect);
    }
  }
}

TEST(WebDavEndpoint, UnparsableEndpointIsAContextOverTheParsersMessage) {
  for (const char* text : {"not a url", "", "example.com/dav"}) {
    auto t = ct::WebDavTransport::create(config(text));
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().message, "parse WebDAV endpoint");
    EXPECT_FALSE(t.error().causes.empty());
  }
}

TEST(WebDavEndpoint, LocalHostRule) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},         {"LOCALHOST.", true},        {"localhost.localdomain", true},
      {"printer.local", true},     {"Printer.LOCAL.", true},    {"10.1.2.3", true},
      {"127.0.0.1", true},         {"127.255.0.9", true},       {"172.16.0.1", true},
      {"172.31.0.1", true},        {"172.32.0.1", false},       {"172.15.255.255", false},
      {"192.168.1.20", true},      {"192.169.1.1", false},      {"169.254.3.4", true},
      {"[fd12::1]", true},         {"[fc00::5]", true},         {"[fe80::1]", true},
      {"[febf::1]", true},         {"[fec0::1]", false},        {"[::1]", true},
      {"[::ffff:10.0.0.1]", false}, {"[::ffff:a00:1]", false},  {"8.8.8.8", false},
      {"0.0.0.0", false},          {"100.64.0.1", false},       {"224.0.0.1", false},
      {"[ff02::1]", false},        {"example.com", false},      {"localhost.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ct::is_local_host(c.host), c.local) << c.host;
}

TEST(WebDavDirectory, SegmentsAreCheckedInOrder) {
  const std::string s128(128, 'a');
  const std::string s129(129, 'a');
  struct Case {
    std::string in;
    std::string expect;  // normalised, or the error text
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  / ", ""},
      {"/Team Sync/laptop/", "Team Sync/laptop"},
      {"sync", "sync"},
      {"a.b-c_d/e 1", "a.b-c_d/e 1"},
      {"a//b", kUnsafeSegment},
      {"a/./b", kUnsafeSegment},
      {"a/..", kUnsafeSegment},
      {"a\\b", kUnsafeSegment},
      {"caf\xC3\xA9", kUnsupportedChar},
      {"a/b:c", kUnsupportedChar},
      {s128, s128},
      {s129, kUnsupportedChar},
      // The first failing segment decides.
      {"bad:x/..", kUnsupportedChar},
      {"../bad:x", kUnsafeSegment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ct::normalize_directory(c.in);
    if (c.expect.starts_with("CONFIG_SYNC_")) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message, c.expect);
    } else {
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_EQ(*d, c.expect);
    }
  }
}

TEST(WebDavUrl, ObjectPathsResolveBelowTheDirectory) {
  auto t = ct::WebDavTransport::create(config("https://example.com/dav", false, "sync"));
  ASSERT_TRUE(t.has_value());
  struct Case {
    const char* path;
    const char* expect;
  };
  const Case cases[] = {
      {"vault/x", "https://example.com/dav/sync/vault/x"},
      {".probe/abc", "https://example.com/dav/sync/.probe/abc"},
      {"", "CONFIG_SYNC_INVALID: unsafe remote object path"},
      {"/vault/x", "CONFIG_SYNC_INVALID: unsafe remote object path"},
      {"a..b", "CONFIG_SYNC_INVALID: unsafe remote object path"},
      {"../x", "CONFIG_SYNC_INVALID: unsafe remote object path"},
  };
  for (const Case& c : cases) {
    auto u = t->url(c.path);
    EXPECT_EQ(u ? *u : u.error().message, c.expect) << c.path;
  }

  auto spaced = ct::WebDavTransport::create(config("https://example.com/", false, "Team Sync"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->url("a").value(), "https://example.com/Team%20Sync/a");
  auto bare = ct::WebDavTransport::create(config("https://example.com/dav/", false));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->url("a/b").value(), "https://example.com/dav/a/b");
}

// Plain object paths skip the URL parser; whichever way a path takes, its URL must be the one the
// parser's reference resolution gives.
TEST(WebDavUrl, EveryPathGivesTheParsersResolution) {
  const char* endpoints[] = {"https://example.com/dav", "https://example.com/",
                             "http://127.0.0.1:8080/a%20b/", "https://[::1]:9443/x/y/"};
  const char* directories[] = {"sync", "", "Team Sync", "a.b/c-d_e"};
  const char* paths[] = {
      "vault/0123abcd-ef01-4567-89ab-cdef01234567/objects/9f86d081884c7d659a2feaa0c55ad015",
      "vault/x/heads/device~1.bin", ".probe/abc", "a.b", "a/./b", "./a", "a/.", "a//b", "a/",
      "a b", "a%20b", "a%2", "a?b", "a#b", "a:b", "\xc3\xa9", "a\\b", "A-Z_0.9~"};
  for (const char* e : endpoints) {
    for (const char* d : directories) {
      auto t = ct::WebDavTransport::create(config(e, true, d));
      ASSERT_TRUE(t.has_value()) << e << " " << d << ": " << t.error().message;
      for (const char* p : paths) {
        const std::string relative = *d ? std::string(d) + "/" + p : std::string(p);
        auto expected = t->endpoint().resolve(relative);
        auto got = t->url(p);
        ASSERT_EQ(got.has_value(), expected.has_value()) << e << " " << d << " " << p;
        if (got) {
          EXPECT_EQ(*got, expected->text()) << e << " " << d << " " << p;
        }
      }
    }
  }
}

TEST(WebDavEtag, OnlyStrongTagsAreKept) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"\"abc\"", "\"abc\""},
      {"  \"abc\" ", "\"abc\""},
      {"W/\"abc\"", std::nullopt},
      {"w/\"abc\"", "w/\"abc\""},  // only a capital W marks a weak tag
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"a\tb\"", "\"a\tb\""},
      {"\"a\x01b\"", std::nullopt},
      {"\"caf\xC3\xA9\"", std::nullopt},
      {"unquoted", "unquoted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ct::strong_etag_value(c.header), c.expect) << c.header.value_or("<none>");
  }
}

TEST(WebDavErrors, StatusErrorKindsAndPhrases) {
  struct Case {
    const char* action;
    uint16_t status;
    const char* expect;
  };
  const Case cases[] = {
      {"GET", 401, "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized"},
      {"delete", 403, "CONFIG_SYNC_PERMISSION: WebDAV delete returned 403 Forbidden"},
      {"GET", 404, "CONFIG_SYNC_NOT_FOUND: WebDAV GET returned 404 Not Found"},
      {"create", 409, "CONFIG_SYNC_CONFLICT: WebDAV create returned 409 Conflict"},
      {"conditional write", 423, "CONFIG_SYNC_CONFLICT: WebDAV conditional write returned 423 Locked"},
      {"unconditional write", 413,
       "CONFIG_SYNC_QUOTA: WebDAV unconditional write returned 413 Payload Too Large"},
      {"create", 507, "CONFIG_SYNC_QUOTA: WebDAV create returned 507 Insufficient Storage"},
      {"GET", 429, "CONFIG_SYNC_RATE_LIMIT: WebDAV GET returned 429 Too Many Requests"},
      {"GET", 502, "CONFIG_SYNC_SERVER: WebDAV GET returned 502 Bad Gateway"},
      {"GET", 500, "CONFIG_SYNC_SERVER: WebDAV GET returned 500 Internal Server Error"},
      {"directory listing", 599,
       "CONFIG_SYNC_SERVER: WebDAV directory listing returned 599 <unknown status code>"},
      {"collection create", 400,
       "CONFIG_SYNC_REMOTE: WebDAV collection create returned 400 Bad Request"},
      {"GET", 415, "CONFIG_SYNC_REMOTE: WebDAV GET returned 415 Unsupported Media Type"},
      {"GET", 424, "CONFIG_SYNC_REMOTE: WebDAV GET returned 424 Failed Dependency"},
      {"GET", 299, "CONFIG_SYNC_REMOTE: WebDAV GET returned 299 <unknown status code>"},
      {"GET", 418, "CONFIG_SYNC_REMOTE: WebDAV GET returned 418 I'm a teapot"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ct::status_error(c.action, c.status).message, c.expect);
  }
}

TEST(WebDavErrors, RequestErrorsCarryNoClientMessage) {
  EXPECT_EQ(ct::request_error(CURLE_OPERATION_TIMEDOUT).message,
            "CONFIG_SYNC_TIMEOUT: WebDAV request timed out");
  for (int code : {CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST, CURLE_RECV_ERROR,
                   CURLE_PEER_FAILED_VERIFICATION, CURLE_PARTIAL_FILE, CURLE_SSL_CONNECT_ERROR}) {
    const Error e = ct::request_error(code);
    EXPECT_EQ(e.message,
              "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS "
              "certificate");
    EXPECT_TRUE(e.causes.empty());
  }
}

TEST(WebDavErrors, XmlUnescape) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&amp;lt;", "&lt;"},  // &amp; goes last
      {"&#38;&#x26;", "&#38;&#x26;"},
      {"plain", "plain"},
      {"&amp;amp;", "&amp;"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ct::xml_unescape(c.in), c.out) << c.in;
}

TEST(WebDavErrors, OfflineFailures) {
  struct Case {
    Error e;
    bool offline;
  };
  const std::vector<Case> cases = {
      {ct::status_error("GET", 502), true},
      {ct::status_error("GET", 503), true},
      {ct::status_error("create", 429), true},
      {ct::request_error(CURLE_COULDNT_CONNECT), true},
      {ct::request_error(CURLE_OPERATION_TIMEDOUT), true},
      // A failed name lookup, a request that broke off and a refused TLS handshake: the
      // client's own message is never carried, the code says the server was out of reach.
      {ct::request_error(CURLE_COULDNT_RESOLVE_HOST), true},
      {ct::request_error(CURLE_RECV_ERROR), true},
      {ct::request_error(CURLE_SSL_CONNECT_ERROR), true},
      {ct::status_error("GET", 401), false},
      {ct::status_error("GET", 403), false},
      {ct::status_error("create", 507), false},
      {err("CONFIG_SYNC_INVALID", "unsafe remote object path"), false},
      // Only the outermost failure counts.
      {ct::request_error(CURLE_COULDNT_CONNECT).context("read the remote head"), false},
      {err("outer").context("CONFIG_SYNC_AUTH: x"), false},
      {Error{"CONFIG_SYNC_AUTH: x", {"CONFIG_SYNC_NETWORK: y"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ct::remote_error_is_offline(c.e), c.offline) << c.e.message;
}

// --- the listing parser ---

std::vector<std::string> names_of(const std::string& body,
                                  const std::string& base = "http://127.0.0.1:8080/dav/sync/objects") {
  auto url = ct::Url::parse(base);
  EXPECT_TRUE(url.has_value());
  auto names = ct::parse_listing(body, *url);
  EXPECT_TRUE(names.has_value()) << names.error().message;
  return names ? *names : std::vector<std::string>{};
}

std::string multistatus(const std::vector<std::string>& hrefs, const std::string& prefix = "D:") {
  std::string out = "<?xml version=\"1.0\"?>\n<" + prefix + "multistatus xmlns:D=\"DAV:\">";
  for (const auto& h : hrefs) {
    out += "<" + prefix + "response><" + prefix + "href>" + h + "</" + prefix + "href></" +
           prefix + "response>\n";
  }
  return out + "</" + prefix + "multistatus>";
}

TEST(WebDavListing, ChildrenOneLevelDownOfTheSameOrigin) {
  const std::string body = multistatus({
      "/dav/sync/objects/",                            // the collection itself
      "/dav/sync/objects/a",                           // a file
      "http://127.0.0.1:8080/dav/sync/objects/b/",     // a sub-collection, full URL
      "/dav/sync/objects/c/d",                         // deeper
      "https://127.0.0.1:8080/dav/sync/objects/e",     // another scheme
      "http://127.0.0.1:9090/dav/sync/objects/f",      // another port
      "http://other.example:8080/dav/sync/objects/g",  // another host
      "/dav/sync/objectsX/h",                          // a sibling that shares the prefix
  });
  EXPECT_EQ(names_of(body), (std::vector<std::string>{"a", "b"}));
}

TEST(WebDavListing, HrefFormsEscapesAndOrder) {
  // Any namespace prefix or none, attributes, blanks around the text, upper-case names.
  const std::string body =
      "<multistatus xmlns=\"DAV:\"><response><href>/dav/sync/objects/z</href></response>"
      "<x:response><x:href class=\"k\">\n  /dav/sync/objects/a%20b  \n</x:href ></x:response>"
      "<D:HREF>/dav/sync/objects/one&amp;two</D:HREF>"
      "<D:href>/dav/sync/objects/q?x=1#f</D:href>"
      "<D:href>/dav/sync/objects/z</D:href>"
      "<D:href>/dav/sync/objects/%7Etilde</D:href></multistatus>";
  EXPECT_EQ(names_of(body),
            (std::vector<std::string>{"z", "a%20b", "one&two", "q", "z", "%7Etilde"}));
}

TEST(WebDavListing, DefaultPortsCountAsTheSameOrigin) {
  const std::string body = multistatus({"https://example.com:443/dav/a", "https://example.com/dav/b",
                                        "http://example.com/dav/c"});
  EXPECT_EQ(names_of(body, "https://example.com/dav/"), (std::vector<std::string>{"a", "b"}));
}

TEST(WebDavListing, At4096NamesThe4097thFails) {
  std::vector<std::string> hrefs{"/dav/sync/objects/"};
  for (int i = 0; i < 4096; ++i) hrefs.push_back("/dav/sync/objects/n" + std::to_string(i));
  auto base = ct::Url::parse("http://127.0.0.1:8080/dav/sync/objects");
  auto ok = ct::parse_listing(multistatus(hrefs), *base);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 4096u);
  EXPECT_EQ(ok->back(), "n4095");
  hrefs.push_back("/dav/sync/objects/one-more");
  auto over = ct::parse_listing(multistatus(hrefs), *base);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message,
            "CONFIG_SYNC_LIMIT_EXCEEDED: WebDAV directory has too many entries");
}

TEST(WebDavListing, NotUtf8IsADecodeFailure) {
  auto base = ct::Url::parse("http://127.0.0.1:8080/dav/");
  auto r = ct::parse_listing("<D:href>/dav/\xFF</D:href>", *base);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "decode WebDAV directory listing");
}

TEST(WebDavListing, PropfindBodyIs113Bytes) { EXPECT_EQ(ct::kPropfindBody.size(), 113u); }

}  // namespace
