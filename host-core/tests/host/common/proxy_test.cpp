#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/network_proxy.h"

extern char** environ;

namespace proxy_test {

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

const std::string kCred(64, 'a');  // 64 hex digits
const std::string kRelay = "socks5://system-auto:" + kCred + "@127.0.0.1:1080";

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { network_proxy::reset_for_tests(); }
  void TearDown() override { network_proxy::reset_for_tests(); }

  static void apply(const json& settings) { network_proxy::apply_from_settings(&settings); }
  static json custom(const json& url, const json& bypass = nullptr) {
    json p{{"mode", "custom"}, {"url", url}};
    if (!bypass.is_null()) p["bypass"] = bypass;
    return json{{"networkProxy", p}};
  }
};

TEST_F(Proxy, ParseProxyUrlTable) {
  struct Case {
    std::string input;
    std::string expect;  // the URL, or the error message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  SOCKS5://10.1.2.3:1080 \n", "SOCKS5://10.1.2.3:1080", true},
      {"http://user:pw@proxy.example:8080/path", "http://user:pw@proxy.example:8080/path", true},
      {"socks4a://h", "socks4a://h", true},
      {"HtTpS://h:1", "HtTpS://h:1", true},
      {"", "proxy URL is required", false},
      {" \t\u3000", "proxy URL is required", false},
      {"http://" + std::string(2042, 'h'), "proxy URL is too long", false},
      {"http://pro xy:1", "proxy URL must not contain whitespace", false},
      {"http://pro\u00a0xy:1", "proxy URL must not contain whitespace", false},
      {"10.0.0.1:8080", "proxy URL must include a scheme", false},
      {"ftp://h:21", "proxy scheme must be http, https, or socks5", false},
      {"http://user:pw@", "proxy URL must include a host", false},
      {"http://user:pw@/x", "proxy URL must include a host", false},
      {"http://:8080", "proxy URL must include a host", false},
      {"http://", "proxy URL must include a host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = network_proxy::parse_proxy_url(c.input);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message, c.expect);
  }
  // 2048 bytes exactly is allowed.
  EXPECT_TRUE(network_proxy::parse_proxy_url("http://" + std::string(2041, 'h')).has_value());
}

TEST_F(Proxy, ValidateNetworkProxyTable) {
  struct Case {
    json settings;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {json::array(), ""},
      {json::object(), ""},
      {json{{"networkProxy", nullptr}}, ""},
      {json{{"networkProxy", "x"}}, "networkProxy must be an object"},
      {json{{"networkProxy", json::object()}}, ""},
      {json{{"networkProxy", {{"mode", 7}}}}, ""},  // not a string: system
      {json{{"networkProxy", {{"mode", "direct"}}}}, ""},
      {json{{"networkProxy", {{"mode", "Direct"}}}}, "unknown networkProxy.mode 'Direct'"},
      {custom("  "), "proxy URL is required"},
      {custom(42), "proxy URL is required"},
      {custom("ftp://x"), "proxy scheme must be http, https, or socks5"},
      {custom("http://x:1", 5), ""},  // bypass is not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto r = network_proxy::validate_network_proxy(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(Proxy, CurlArgsPerMode) {
  EXPECT_EQ(network_proxy::curl_proxy_args(), Args{});  // System, no relay

  apply(json{{"networkProxy", {{"mode", "direct"}}}});
  EXPECT_EQ(network_proxy::curl_proxy_args(), (Args{"--noproxy", "*"}));

  apply(custom("  SOCKS5://10.1.2.3:1080 "));
  EXPECT_EQ(
      network_proxy::curl_proxy_args(),
      (Args{"--proxy", "SOCKS5://10.1.2.3:1080", "--noproxy",
            "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16"}));
  EXPECT_EQ(network_proxy::current_mode().bypass, network_proxy::kDefaultBypass);

  apply(custom("http://p:1", " a.example , ,<local>, 10.0.0.0/8 "));
  EXPECT_EQ(network_proxy::curl_proxy_args(),
            (Args{"--proxy", "http://p:1", "--noproxy", "a.example,10.0.0.0/8"}));

  apply(custom("http://p:1", " ,, <local> ,"));
  EXPECT_EQ(network_proxy::curl_proxy_args(), (Args{"--proxy", "http://p:1"}));

  apply(custom("http://p:1", "   "));  // blank: the default list
  EXPECT_EQ(network_proxy::curl_proxy_args().size(), 4u);

  // A stored custom mode with a blank URL applies as Direct; it is not validated here.
  apply(custom("   "));
  EXPECT_EQ(network_proxy::current_mode().kind, network_proxy::ProxyMode::Kind::Direct);
  apply(custom("not a url", "x"));
  EXPECT_EQ(network_proxy::curl_proxy_args(), (Args{"--proxy", "not a url", "--noproxy", "x"}));

  // Anything not understood is System.
  for (const json& s : {json{{"networkProxy", {{"mode", 3}}}}, json{{"networkProxy", "custom"}},
                        json{{"networkProxy", {{"mode", "Direct"}}}}, json(nullptr)}) {
    apply(json{{"networkProxy", {{"mode", "direct"}}}});
    apply(s);
    EXPECT_EQ(network_proxy::current_mode().kind, network_proxy::ProxyMode::Kind::System)
        << s.dump();
  }
  network_proxy::apply_from_settings(nullptr);
  EXPECT_EQ(network_proxy::current_mode().kind, network_proxy::ProxyMode::Kind::System);
}

TEST_F(Proxy, SystemRelay) {
  ASSERT_TRUE(network_proxy::set_system_proxy_relay("  " + kRelay + "\n").has_value());
  EXPECT_EQ(network_proxy::curl_proxy_args(),
            (Args{"--proxy", "socks5h://system-auto:" + kCred + "@127.0.0.1:1080"}));
  // A mode change does not clear the relay; Direct and Custom ignore it.
  apply(json{{"networkProxy", {{"mode", "direct"}}}});
  EXPECT_EQ(network_proxy::curl_proxy_args(), (Args{"--noproxy", "*"}));
  apply(json::object());
  EXPECT_EQ(network_proxy::curl_proxy_args().size(), 2u);

  const std::string mixed =
      "socks5://system-auto:" + std::string(32, 'F') + std::string(32, '9') + "@127.0.0.1:65535";
  EXPECT_TRUE(network_proxy::set_system_proxy_relay(mixed).has_value());
  EXPECT_EQ(network_proxy::curl_proxy_args()[1], "socks5h" + mixed.substr(6));
}

TEST_F(Proxy, SystemRelayRefusals) {
  ASSERT_TRUE(network_proxy::set_system_proxy_relay(kRelay).has_value());
  const std::string pre = "socks5://system-auto:";
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {pre + std::string(2100, 'a'), "system proxy relay URL is too long"},
      {pre + kCred, "system proxy relay URL must contain local credentials"},
      {"socks5://system:" + kCred + "@127.0.0.1:1",
       "system proxy relay must use the internal SOCKS5 route"},
      {"socks5h://system-auto:" + kCred + "@127.0.0.1:1",
       "system proxy relay must use the internal SOCKS5 route"},
      {"a@" + pre + kCred + "@127.0.0.1:1",
       "system proxy relay must use the internal SOCKS5 route"},
      {pre + std::string(63, 'a') + "@127.0.0.1:1", "system proxy relay credential is invalid"},
      {pre + std::string(65, 'a') + "@127.0.0.1:1", "system proxy relay credential is invalid"},
      {pre + std::string(63, 'a') + "g@127.0.0.1:1", "system proxy relay credential is invalid"},
      {pre + kCred + "@localhost:1", "system proxy relay must bind to IPv4 loopback"},
      {pre + kCred + "@127.0.0.2:1", "system proxy relay must bind to IPv4 loopback"},
      {pre + kCred + "@127.0.0.1:0", "system proxy relay port is invalid"},
      {pre + kCred + "@127.0.0.1:65536", "system proxy relay port is invalid"},
      {pre + kCred + "@127.0.0.1:", "system proxy relay port is invalid"},
      {pre + kCred + "@127.0.0.1:80x", "system proxy relay port is invalid"},
      {pre + kCred + "@127.0.0.1:99999999999999999999", "system proxy relay port is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 120));
    auto r = network_proxy::set_system_proxy_relay(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // The refused URLs left the earlier relay in place.
  EXPECT_EQ(network_proxy::curl_proxy_args()[1], "socks5h" + kRelay.substr(6));
}

TEST_F(Proxy, ConfigTextEscapesValues) {
  apply(custom("http://u:p@h:1", "a,b"));
  EXPECT_EQ(network_proxy::curl_proxy_config(), "proxy = \"http://u:p@h:1\"\nnoproxy = \"a,b\"\n");
  apply(json{{"networkProxy", {{"mode", "direct"}}}});
  EXPECT_EQ(network_proxy::curl_proxy_config(), "noproxy = \"*\"\n");
  apply(json::object());
  EXPECT_EQ(network_proxy::curl_proxy_config(), "");
  // A stored value (never validated on apply) cannot end its line and start another option.
  EXPECT_EQ(network_proxy::curl_config_from_args({"--proxy", "h\"\\\n-o /tmp/x\r\t"}),
            "proxy = \"h\\\"\\\\\\n-o /tmp/x\\r\\t\"\n");
}

// --- A real curl child: the credentials reach it through --config on standard input, never
// through its argument list. ---

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Accepts one connection within the time limit; -1 otherwise.
  int accept_one(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Reads what arrives within the time limit, until `enough` says it has what it needs.
std::string read_until(int fd, int timeout_ms,
                       const std::function<bool(const std::string&)>& enough) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!enough(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) != 1) break;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

std::string cmdline_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts curl with `--config -`, the config text on its standard input, and a target URL
// that only the proxy ever sees.
struct CurlChild {
  pid_t pid = -1;
  explicit CurlChild(const std::string& config) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_s = {
        "curl", "--silent", "--max-time", "20", "--config", "-", "http://target.invalid/"};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    EXPECT_EQ(::write(in[1], config.data(), config.size()), ssize_t(config.size()));
    ::close(in[1]);
  }
  ~CurlChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(Proxy, CustomProxyCredentialsStayOffCurlsCommandLine) {
  Listener proxy;
  const std::string secret = "Pr0xySecret";
  apply(custom("http://alice:" + secret + "@127.0.0.1:" + std::to_string(proxy.port),
               "none.example"));
  const std::string config = network_proxy::curl_proxy_config();
  ASSERT_NE(config.find(secret), std::string::npos);

  CurlChild curl(config);
  int conn = proxy.accept_one(10000);
  ASSERT_GE(conn, 0) << "curl never reached the proxy";
  std::string request = read_until(
      conn, 10000, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  // curl is alive and waiting for the proxy's answer: its argument list is readable now.
  std::string cmdline = cmdline_of(curl.pid);
  EXPECT_NE(cmdline.find("--config"), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_EQ(cmdline.find("alice"), std::string::npos);
  // The proxy did get the credentials: "alice:Pr0xySecret" in Base64.
  EXPECT_NE(request.find("GET http://target.invalid/"), std::string::npos) << request;
  EXPECT_NE(request.find("Proxy-Authorization: Basic YWxpY2U6UHIweHlTZWNyZXQ="), std::string::npos)
      << request;
  ::close(conn);
}

TEST_F(Proxy, RelayCredentialStaysOffCurlsCommandLine) {
  Listener relay;
  const std::string cred = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(network_proxy::set_system_proxy_relay("socks5://system-auto:" + cred +
                                                    "@127.0.0.1:" + std::to_string(relay.port))
                  .has_value());
  CurlChild curl(network_proxy::curl_proxy_config());
  int conn = relay.accept_one(10000);
  ASSERT_GE(conn, 0) << "curl never reached the relay";
  // SOCKS5 greeting: version 5 and its methods, which must offer username/password (2).
  std::string hello = read_until(conn, 10000, [](const std::string& s) {
    return s.size() >= 2 && s.size() >= size_t(2 + uint8_t(s[1]));
  });
  ASSERT_GE(hello.size(), 3u);
  EXPECT_EQ(hello[0], 5);
  EXPECT_NE(hello.find('\x02', 2), std::string::npos);
  ASSERT_EQ(::write(conn, "\x05\x02", 2), 2);
  std::string auth = read_until(
      conn, 10000, [&](const std::string& s) { return s.find(cred) != std::string::npos; });
  std::string cmdline = cmdline_of(curl.pid);
  EXPECT_NE(auth.find("system-auto"), std::string::npos);
  EXPECT_NE(auth.find(cred), std::string::npos);
  EXPECT_EQ(cmdline.find(cred), std::string::npos);
  ::close(conn);
}

}  // namespace

}  // namespace proxy_test
