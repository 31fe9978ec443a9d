// What the proxy reads from its clients, and what it matches hosts against: tables of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/egress/address_class.h"
#include "common/egress/host_pattern.h"
#include "common/egress/proxy_request.h"
#include "common/egress/sandbox_network.h"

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

// Every spelling the system's resolver reads as an address is that address, so that no list is
// passed, or missed, by another spelling of what it names.
TEST(HostPattern, EverySpellingOfAnAddressIsOneHost) {
  struct Case {
    const char* spelling;
    const char* host;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"::ffff:7f00:1", "127.0.0.1"},
      {"0251.0376.0251.0376", "169.254.169.254"},
      {"0xa9fea9fe", "169.254.169.254"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {"[::1]", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"0", "0.0.0.0"},
      {"Example.ORG.", "example.org"},
      {"1e100.net", "1e100.net"},
      {"127.0.0.1.nip.io", "127.0.0.1.nip.io"},
      {"08", "08"},  // no octal digit: a name, as the resolver reads it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_host(c.spelling).value_or("(none)"), c.host) << c.spelling;
  }
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "fe80::1"})
    EXPECT_TRUE(is_address(address)) << address;
  for (const char* name : {"example.org", "1e100.net", "08", "127.0.0.1.nip.io"})
    EXPECT_FALSE(is_address(name)) << name;
  for (const char* bad : {"127.0.0.1 x", "[127.0.0.1]", "[fe80::1%eth0]", "fe80::1%25eth0", ""})
    EXPECT_FALSE(normalize_host(bad)) << bad;

  // A pattern's spelling is read the same way; a wildcard names names, never an address.
  EXPECT_TRUE(parse_host_pattern("127.1")->matches("127.0.0.1", 80));
  EXPECT_TRUE(parse_host_pattern("[::ffff:169.254.169.254]:80")->matches("169.254.169.254", 80));
  EXPECT_FALSE(parse_host_pattern("*.0.1")->matches("1.0.0.1", 80));
  EXPECT_TRUE(parse_host_pattern("*.0.1")->matches("a.0.1", 80));

  // SOCKS5's IPv6 address type: a mapped address is its IPv4 one.
  SocksStep r = parse_socks_request(std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') +
                                    std::string("\xff\xff\x7f\x00\x00\x01\x00\x50", 8));
  ASSERT_EQ(r.state, ParseState::kDone);
  EXPECT_EQ(r.host, "127.0.0.1");
}

// What the lists decide, and what they leave to whoever is asked.
TEST(ListDecide, DeniedSpellingsLocalAddressesAndAnswersThatNameNothing) {
  auto list = [](std::initializer_list<const char*> l) {
    return parse_host_list(nlohmann::json(std::vector<std::string>(l.begin(), l.end())));
  };
  int asked = 0;
  Decide decide = list_decide(list({"pkg.test", "10.1.2.3:8080", "*.example.org"}),
                              list({"127.0.0.1", "[::1]", "169.254.169.254", "192.0.2.7"}),
                              [&asked](const Target&, Answer answer) {
                                ++asked;
                                answer({.allow = true, .by_name = true, .why = "", .denied = {}});
                              });
  struct Case {
    const char* host;  // as the client spelled it
    uint16_t port;
    bool allow;
    bool by_name;
    int asked;
    const char* why;
  } cases[] = {
      {"2130706433", 80, false, false, 0, "127.0.0.1 is in shellSandbox.deniedHosts"},
      {"[::ffff:127.0.0.1]", 80, false, false, 0, "127.0.0.1 is in shellSandbox.deniedHosts"},
      {"0251.0376.0251.0376", 80, false, false, 0,
       "169.254.169.254 is in shellSandbox.deniedHosts"},
      {"[0:0:0:0:0:0:0:1]", 80, false, false, 0, "::1 is in shellSandbox.deniedHosts"},
      {"127.0.0.5", 80, false, false, 0,
       "127.0.0.5 is a loopback address of this machine; only a pattern in "
       "shellSandbox.allowedHosts that names 127.0.0.5 exactly lets commands reach it"},
      {"10.9.8.7", 80, false, false, 0,
       "10.9.8.7 is an address of a private network; only a pattern in "
       "shellSandbox.allowedHosts that names 10.9.8.7 exactly lets commands reach it"},
      {"0xa9fe0001", 80, false, false, 0,
       "169.254.0.1 is a link-local address (where clouds serve their metadata); only a pattern "
       "in shellSandbox.allowedHosts that names 169.254.0.1 exactly lets commands reach it"},
      {"10.1.2.3", 8080, true, true, 0, ""},
      {"167838211", 8080, true, true, 0, ""},  // 10.1.2.3
      {"10.1.2.3", 8081, false, false, 0, nullptr},
      {"pkg.test", 443, true, true, 0, ""},
      {"a.example.org", 443, true, false, 0, ""},
      {"unlisted.test", 443, true, false, 1, ""},  // the answer is never by name
      {"198.51.100.7", 443, true, false, 1, ""},
  };
  for (const Case& c : cases) {
    asked = 0;
    std::optional<Verdict> got;
    decide({*normalize_host(c.host), c.port, "connect"}, [&got](Verdict v) { got = std::move(v); });
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(got->allow, c.allow) << c.host;
    EXPECT_EQ(got->by_name, c.by_name) << c.host;
    EXPECT_EQ(asked, c.asked) << c.host;
    if (c.why) {
      EXPECT_EQ(got->why, c.why) << c.host;
    }
    if (c.allow) {
      // The denied addresses go with every allowance, for what the name resolves to.
      ASSERT_TRUE(got->denied) << c.host;
      EXPECT_EQ(got->denied->size(), 4u);
    }
  }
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

// The machine's own addresses are local whatever their range, and followed as they change.
TEST(AddressClass, TheMachinesOwnInterfacesAddressesAreLocal) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int seen = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    sockaddr_storage s{};
    std::memcpy(&s, i->ifa_addr,
                i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_TRUE(is_own_address(s)) << address_text(s);
    EXPECT_TRUE(local_address_class(s)) << address_text(s);
    ++seen;
  }
  freeifaddrs(list);
  EXPECT_GT(seen, 0);
  EXPECT_FALSE(is_own_address(*address_of("192.0.2.200")));
  EXPECT_EQ(local_address_class(*address_of("::ffff:10.0.0.1")), "an address of a private network");
  EXPECT_EQ(address_text(*address_of("::ffff:10.0.0.1")), "10.0.0.1");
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
