// What the proxy reads from its clients, and what it matches hosts against: tables of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/egress/address_class.h"
#include "common/egress/host_pattern.h"
#include "common/egress/proxy_request.h"

using namespace egress;

TEST(HostPattern, MatchesByNameWildcardAndPort) {
  struct Case {
    const char* pattern;
    const char* host;
    uint16_t port;
    bool matches;
  } cases[] = {
      {"example.org", "example.org", 443, true},
      {"Example.ORG.", "example.org", 80, true},
      {"example.org", "www.example.org", 443, false},
      {"*.example.org", "www.example.org", 443, true},
      {"*.example.org", "a.b.example.org", 443, true},
      {"*.example.org", "example.org", 443, false},
      {"*.example.org", "badexample.org", 443, false},
      {"example.org:443", "example.org", 443, true},
      {"example.org:443", "example.org", 80, false},
      {"*.example.org:22", "git.example.org", 22, true},
      {"10.0.0.5", "10.0.0.5", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
  };
  for (const Case& c : cases) {
    auto p = parse_host_pattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.host, c.port), c.matches) << c.pattern << " vs " << c.host;
  }
  EXPECT_TRUE(parse_host_pattern("example.org")->names_exactly("example.org", 1));
  EXPECT_FALSE(parse_host_pattern("*.example.org")->names_exactly("a.example.org", 1));
}

TEST(HostPattern, RefusesWhatIsNoPattern) {
  for (const char* bad : {"", "*", "*.", "exa mple.org", "example.org:0", "example.org:65536",
                          "example.org:", "::1", "http://example.org", "example.org/x",
                          "*.10.0.0.1", "a..b", "user@example.org", "*example.org"}) {
    EXPECT_FALSE(parse_host_pattern(bad)) << bad;
  }
}

TEST(HostPattern, ListMessagesNameTheKey) {
  const std::string shape =
      "shellSandbox.allowedHosts must be a list of host patterns (example.org, *.example.org, "
      "optionally :port)";
  EXPECT_EQ(host_list_error("shellSandbox.allowedHosts", nlohmann::json("x")), shape);
  EXPECT_EQ(host_list_error("shellSandbox.allowedHosts", nlohmann::json::array({1})), shape);
  EXPECT_EQ(
      host_list_error("shellSandbox.allowedHosts", nlohmann::json::array({"ok.org", "bad host"})),
      shape + ": bad host");
  EXPECT_FALSE(host_list_error("shellSandbox.allowedHosts", nlohmann::json::array({"*.ok.org:1"})));
  EXPECT_FALSE(host_list_error("shellSandbox.allowedHosts", nullptr));
}

TEST(AddressClass, LocalAndPrivateRanges) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"93.184.216.34", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(s).sin_addr) == 1) {
      s.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr), 1);
      s.ss_family = AF_INET6;
    }
    EXPECT_EQ(is_local_or_private(s), c.local) << c.address;
  }
}

TEST(HttpHead, ConnectAndAbsoluteUrls) {
  HttpHead h = parse_http_head("CONNECT Pkg.Test:8443 HTTP/1.1\r\nHost: pkg.test:8443\r\n\r\nTLS");
  ASSERT_EQ(h.state, ParseState::kDone);
  EXPECT_TRUE(h.tunnel);
  EXPECT_EQ(h.host, "pkg.test");
  EXPECT_EQ(h.port, 8443);
  EXPECT_EQ(h.consumed,
            std::string("CONNECT Pkg.Test:8443 HTTP/1.1\r\nHost: pkg.test:8443\r\n\r\n").size());

  h = parse_http_head("CONNECT [::1]:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.state, ParseState::kDone);
  EXPECT_EQ(h.host, "::1");

  h = parse_http_head(
      "GET http://pkg.test:8080/simple/x?y=1 HTTP/1.1\r\nHost: pkg.test:8080\r\n"
      "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n");
  ASSERT_EQ(h.state, ParseState::kDone);
  EXPECT_FALSE(h.tunnel);
  EXPECT_EQ(h.host, "pkg.test");
  EXPECT_EQ(h.port, 8080);
  EXPECT_EQ(h.forward,
            "GET /simple/x?y=1 HTTP/1.1\r\nHost: pkg.test:8080\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");

  h = parse_http_head("GET http://pkg.test HTTP/1.0\r\n\r\n");
  ASSERT_EQ(h.state, ParseState::kDone);
  EXPECT_EQ(h.port, 80);
  EXPECT_EQ(h.forward, "GET / HTTP/1.0\r\nHost: pkg.test\r\nConnection: close\r\n\r\n");

  EXPECT_EQ(parse_http_head("CONNECT pkg.test:443 HTTP/1.1\r\nHost: x").state,
            ParseState::kNeedMore);
}

TEST(HttpHead, RefusalsAnswerAndNeverResolve) {
  struct Case {
    std::string input;
    const char* status;
  } cases[] = {
      {"CONNECT pkg.test HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT pkg.test:0 HTTP/1.1\r\n\r\n", "400"},
      {"GET /relative HTTP/1.1\r\nHost: pkg.test\r\n\r\n", "400"},
      {"GET https://pkg.test/ HTTP/1.1\r\n\r\n", "400"},
      {"GET http://user@pkg.test/ HTTP/1.1\r\n\r\n", "400"},
      {"GET http://bad_host!/ HTTP/1.1\r\n\r\n", "400"},
      {"GARBAGE\r\n\r\n", "400"},
      {"GET http://pkg.test/ HTTP/1.1\r\nno colon\r\n\r\n", "400"},
      {"GET http://pkg.test/ HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a') + "\r\n\r\n", "431"},
      {"GET http://pkg.test/ HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a'), "431"},
  };
  for (const Case& c : cases) {
    HttpHead h = parse_http_head(c.input);
    ASSERT_EQ(h.state, ParseState::kRefused) << c.input.substr(0, 60);
    EXPECT_TRUE(h.answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << h.answer;
  }
}

TEST(Socks, GreetingAndRequests) {
  using namespace std::string_literals;
  SocksStep g = parse_socks_greeting("\x05\x02\x02\x00"s);
  ASSERT_EQ(g.state, ParseState::kDone);
  EXPECT_EQ(g.answer, "\x05\x00"s);
  EXPECT_EQ(g.consumed, 4u);
  EXPECT_EQ(parse_socks_greeting("\x05\x03\x00"s).state, ParseState::kNeedMore);
  EXPECT_EQ(parse_socks_greeting("\x05\x01\x02"s).answer, "\x05\xff"s);
  EXPECT_EQ(parse_socks_greeting("\x05\x00"s).state, ParseState::kRefused);

  SocksStep r = parse_socks_request("\x05\x01\x00\x03\x08Pkg.Test\x01\xbb"s);
  ASSERT_EQ(r.state, ParseState::kDone);
  EXPECT_EQ(r.host, "pkg.test");
  EXPECT_EQ(r.port, 443);
  r = parse_socks_request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s);
  ASSERT_EQ(r.state, ParseState::kDone);
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, 80);

  // A length byte that promises more than was sent waits for it; one that is wrong refuses.
  EXPECT_EQ(parse_socks_request("\x05\x01\x00\x03\xffpkg"s).state, ParseState::kNeedMore);
  struct Case {
    std::string input;
    uint8_t code;
  } bad[] = {
      {"\x05\x01\x00\x03\x00\x00\x50"s, kSocksFailure},
      {"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, kSocksBadCommand},
      {"\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50"s, kSocksBadAddressType},
      {"\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, kSocksFailure},
      {"\x05\x01\x00\x03\x03"
       "a b\x00\x50"s,
       kSocksHostUnreachable},
      {"\x05\x01\x00\x03\x03"
       "abc\x00\x00"s,
       kSocksFailure},
  };
  for (const Case& c : bad) {
    SocksStep s = parse_socks_request(c.input);
    ASSERT_EQ(s.state, ParseState::kRefused);
    EXPECT_EQ(s.answer, socks_reply(c.code));
  }
}
