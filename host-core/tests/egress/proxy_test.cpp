// The sandbox's proxy against real clients (curl, raw sockets) and servers the tests start on
// loopback under names of their own, given to the proxy through a hosts file.
#include "common/egress/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/wait.h"
#include "egress/loopback_servers.h"
#include "platform/fd.h"

using namespace egress;
using egress_test::run;

namespace {

// A policy for tests: hosts allowed by name, hosts allowed but not by name, everything else
// refused, or held until the test answers.
struct TestPolicy {
  std::vector<std::string> by_name, by_answer;
  bool hold = false;
  std::mutex mu;
  std::vector<std::pair<Target, Answer>> held;

  Decide decide() {
    return [this](const Target& t, Answer answer) {
      for (const auto& h : by_name)
        if (h == t.host) return answer({.allow = true, .by_name = true, .why = "", .denied = {}});
      for (const auto& h : by_answer)
        if (h == t.host) return answer({.allow = true, .by_name = false, .why = "", .denied = {}});
      if (hold) {
        std::lock_guard lock(mu);
        held.emplace_back(t, std::move(answer));
        return;
      }
      answer(
          {.allow = false, .by_name = false, .why = t.host + " is not on the list", .denied = {}});
    };
  }
  size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
};

ChannelOptions options_for(TestPolicy& policy) {
  ChannelOptions options;
  options.decide = policy.decide();
  return options;
}

platform::UniqueFd connect_to(uint16_t port, bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (!nonblocking) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return platform::UniqueFd(fd);
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Everything until the peer closes (or the 20 s receive timeout).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_files::write(dir_ / "hosts",
                      "127.0.0.1 pkg.test held.test local.test\n"
                      "169.254.169.254 metadata.test\n");
    test_files::write(dir_ / "www" / "hello.txt", "hello through the proxy\n");
    policy_.by_name = {"pkg.test", "held.test"};
    policy_.by_answer = {"local.test", "metadata.test"};
    ProxyOptions options;
    options.resolve = hosts_file_resolver(dir_ / "hosts", nullptr);
    options.head_timeout = std::chrono::milliseconds(1500);
    auto proxy = Proxy::start(options);
    ASSERT_TRUE(proxy) << proxy.error().message;
    proxy_ = std::move(*proxy);
    auto channel = proxy_->open_channel(options_for(policy_));
    ASSERT_TRUE(channel) << channel.error().message;
    channel_ = std::move(*channel);
  }

  std::string proxy_url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(channel_->port());
  }

  std::optional<HostRecord> record(const std::string& host, bool reached) {
    for (const HostRecord& r : channel_->hosts())
      if (r.host == host && r.reached == reached) return r;
    return std::nullopt;
  }

  test_files::TempDir dir_{"velt-egress"};
  TestPolicy policy_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Channel> channel_;
};

TEST_F(ProxyTest, CurlReachesAnAllowedHostOverHttpsThroughConnect) {
  auto pem = egress_test::make_certificate(dir_.path(), {"pkg.test"});
  egress_test::FileServer server(dir_ / "www", pem);
  ASSERT_NE(server.port(), 0);
  std::string url = "https://pkg.test:" + std::to_string(server.port()) + "/hello.txt";
  auto r = run(
      {"curl", "-sS", "--max-time", "30", "--proxy", proxy_url(), "--cacert", pem.string(), url},
      true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "hello through the proxy\n");
  EXPECT_TRUE(record("pkg.test", true));
}

TEST_F(ProxyTest, PlainHttpByAbsoluteUrlReachesTheServerInOriginForm) {
  egress_test::FileServer server(dir_ / "www");
  std::string url = "http://pkg.test:" + std::to_string(server.port()) + "/echo?x=1";
  auto r = run({"curl", "-sS", "--max-time", "30", "--proxy", proxy_url(), "-H",
                "Proxy-Authorization: Basic c2VjcmV0", url},
               true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("GET /echo?x=1 HTTP/1.1\n")) << r.out;
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Proxy-"), std::string::npos) << r.out;
}

TEST_F(ProxyTest, Socks5ByNameOverHttpAndHttps) {
  auto pem = egress_test::make_certificate(dir_.path(), {"pkg.test"});
  egress_test::FileServer plain(dir_ / "www");
  egress_test::FileServer tls(dir_ / "www", pem);
  for (auto [scheme, port] : {std::pair{"http", plain.port()}, std::pair{"https", tls.port()}}) {
    std::string url = std::string(scheme) + "://pkg.test:" + std::to_string(port) + "/hello.txt";
    auto r = run({"curl", "-sS", "--max-time", "30", "--proxy", proxy_url("socks5h"), "--cacert",
                  pem.string(), url},
                 true);
    EXPECT_EQ(r.status, 0) << scheme << ": " << r.out;
    EXPECT_EQ(r.out, "hello through the proxy\n") << scheme;
  }
}

TEST_F(ProxyTest, RefusedHostsAreAnsweredAndRecordedWithWhy) {
  egress_test::FileServer server(dir_ / "www");
  std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    std::string why;
  } cases[] = {
      {"other.test", "other.test is not on the list"},
      {"local.test", "local.test resolves to 127.0.0.1, a loopback address of this machine"},
      {"metadata.test", "metadata.test resolves to 169.254.169.254, a link-local address"},
      {"127.0.0.1", "127.0.0.1 is not on the list"},
  };
  for (const Case& c : cases) {
    for (const char* scheme : {"http", "socks5h"}) {
      auto r = run({"curl", "-sS", "--fail-with-body", "--max-time", "30", "--proxy",
                    proxy_url(scheme), "http://" + c.host + ":" + port + "/hello.txt"},
                   true);
      EXPECT_NE(r.status, 0) << c.host << " " << scheme << ": " << r.out;
      EXPECT_EQ(r.out.find("hello through"), std::string::npos) << r.out;
      if (std::string(scheme) == "http") {
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
      }
    }
    auto rec = record(c.host, false);
    ASSERT_TRUE(rec) << c.host;
    EXPECT_TRUE(rec->why.starts_with(c.why)) << rec->why;
  }
  EXPECT_FALSE(record("local.test", true));
}

TEST_F(ProxyTest, AHeldConnectionWaitsForItsAnswerFromAnotherThread) {
  policy_.by_name.clear();
  policy_.hold = true;
  egress_test::FileServer server(dir_ / "www");
  std::string port = std::to_string(server.port());
  auto fetch = [&](const std::string& host) {
    return run({"curl", "-sS", "--max-time", "30", "--proxy", proxy_url(),
                "http://" + host + ":" + port + "/hello.txt"},
               true);
  };
  egress_test::Run allowed, refused;
  std::thread a([&] { allowed = fetch("pkg.test"); });
  std::thread b([&] { refused = fetch("held.test"); });
  ASSERT_EVENTUALLY(policy_.held_count() == 2);
  {
    std::lock_guard lock(policy_.mu);
    for (auto& [target, answer] : policy_.held) {
      Verdict v{.allow = target.host == "pkg.test",
                .by_name = true,
                .why = "the user said no",
                .denied = {}};
      std::thread([answer = std::move(answer), v] { answer(v); }).detach();
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(allowed.out, "hello through the proxy\n");
  EXPECT_NE(refused.out.find("the user said no"), std::string::npos) << refused.out;
}

TEST_F(ProxyTest, ClosingTheChannelEndsItsConnections) {
  egress_test::FileServer server(dir_ / "www");
  auto fd = connect_to(channel_->port());
  send_all(fd.get(), "CONNECT pkg.test:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n");
  char buf[64];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(channel_->open_connections(), 1u);
  channel_->close();
  EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 0);  // the proxy closed the tunnel
  ASSERT_EVENTUALLY(proxy_->stats().connections == 0);
}

// A hostile client of one channel costs only its own connections: another channel's tunnel,
// open before, keeps carrying bytes, its new clients are served meanwhile, and everything is
// given back once the hostile side gives up.
TEST_F(ProxyTest, HostileClientsCostOnlyTheirOwnConnections) {
  egress_test::FileServer server(dir_ / "www");
  egress_test::StreamServer echo;
  std::string port = std::to_string(server.port());
  TestPolicy other_policy;
  other_policy.by_name = {"pkg.test"};
  auto other = proxy_->open_channel(options_for(other_policy));
  ASSERT_TRUE(other);
  auto live = connect_to((*other)->port());
  send_all(live.get(), "CONNECT pkg.test:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nE");
  auto round_trip = [&](const std::string& text) {
    send_all(live.get(), text);
    std::string back;
    char buf[256];
    while (back.size() < text.size()) {
      ssize_t n = ::recv(live.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      back.append(buf, size_t(n));
    }
    return back;
  };
  std::string head;
  for (char c; !head.ends_with("\r\n\r\n") && ::recv(live.get(), &c, 1, 0) == 1;) head += c;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(round_trip("before"), "before");
  auto fetch_other = [&] {
    return run({"curl", "-sS", "--max-time", "30", "--proxy",
                "http://127.0.0.1:" + std::to_string((*other)->port()),
                "http://pkg.test:" + port + "/hello.txt"},
               true);
  };

  std::vector<platform::UniqueFd> hostile;
  // Stalled CONNECTs: a request line and nothing more.
  for (int i = 0; i < 50; ++i) {
    hostile.push_back(connect_to(channel_->port()));
    send_all(hostile.back().get(), "CONNECT pkg.test:" + port + " HTTP/1.1\r\nHost: x");
  }
  // SOCKS requests whose lengths lie.
  using namespace std::string_literals;
  for (std::string bad : {"\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50"s, "\x05\x00"s,
                          "\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50"s}) {
    auto fd = connect_to(channel_->port());
    send_all(fd.get(), bad);
    std::string answer = read_to_end(fd.get());  // answered (or not) and closed, never held
    EXPECT_LE(answer.size(), 12u);
  }
  // A head of 1 MB: answered 431 (when the client reads it before the reset) and closed.
  {
    auto fd = connect_to(channel_->port());
    std::string huge = "GET http://pkg.test:" + port +
                       "/ HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    std::thread writer([&] { send_all(fd.get(), huge); });
    std::string answer = read_to_end(fd.get());
    writer.join();
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 40);
    }
  }
  // 10,000 connections at once.
  for (int i = 0; i < 10000; ++i) hostile.push_back(connect_to(channel_->port(), true));
  ASSERT_EVENTUALLY(channel_->open_connections() >= 400);
  EXPECT_LE(channel_->open_connections(), 512u);

  auto r = fetch_other();
  EXPECT_EQ(r.out, "hello through the proxy\n");
  EXPECT_EQ(round_trip("during"), "during");

  // Stalled requests end at the head's deadline, the rest when their clients leave.
  ASSERT_EVENTUALLY(channel_->open_connections() < 60);
  hostile.clear();
  EXPECT_EQ(round_trip("after"), "after");
  live.reset();
  ASSERT_EVENTUALLY(proxy_->stats().connections == 0);
  EXPECT_EQ(fetch_other().out, "hello through the proxy\n");
}

// A listener on a free port of 127.0.0.1, as the sandbox's forwarder has, and connections to it
// with their accepted ends.
struct Forwarder {
  platform::UniqueFd listener;
  uint16_t port = 0;
  Forwarder() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  // A client's connection and the end this listener accepted.
  std::pair<platform::UniqueFd, platform::UniqueFd> connection() {
    platform::UniqueFd client = connect_to(port);
    return {std::move(client),
            platform::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))};
  }
};

// A connection to the Unix socket at `path` that sends `bytes` with `fds` (none: bytes alone).
platform::UniqueFd hand_over(const std::filesystem::path& path, std::vector<int> fds,
                             std::string_view bytes = "F") {
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.string().size() + 1);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  if (::sendmsg(s.get(), &msg, MSG_NOSIGNAL) < 0) return {};
  timeval tv{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// A Unix socket channel serves the connections handed over to it, as the runner's forwarder
// hands them: the proxy reads the request from the handed socket and answers on it.
TEST_F(ProxyTest, AUnixSocketChannelServesTheConnectionsHandedToIt) {
  egress_test::FileServer server(dir_ / "www");
  Forwarder forwarder;
  ASSERT_NE(forwarder.port, 0);
  ChannelOptions options = options_for(policy_);
  options.unix_path = dir_ / "proxy.sock";
  options.handover_port = forwarder.port;
  auto channel = proxy_->open_channel(options);
  ASSERT_TRUE(channel) << channel.error().message;
  for (int i = 0; i < 3; ++i) {
    auto [client, accepted] = forwarder.connection();
    ASSERT_TRUE(client && accepted);
    platform::UniqueFd unix_conn = hand_over(dir_ / "proxy.sock", {accepted.get()});
    ASSERT_TRUE(unix_conn);
    accepted.reset();  // the proxy's copy is the only one left, as in the sandbox
    char c;
    EXPECT_EQ(::recv(unix_conn.get(), &c, 1, 0), 0) << "the hand-over's connection stays open";
    send_all(client.get(), "GET http://pkg.test:" + std::to_string(server.port()) +
                               "/hello.txt HTTP/1.0\r\n\r\n");
    std::string answer = read_to_end(client.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello through the proxy\n")) << answer;
  }
  (*channel)->close();
  ASSERT_EVENTUALLY(!std::filesystem::exists(dir_ / "proxy.sock"));
}

// Whatever else comes over the Unix socket (a command in the sandbox may reach it too) ends
// there: no descriptor, one that is not a connection the forwarder accepted, or more than one.
// Nothing of it is served, nothing is held, and the next true hand-over is served.
TEST_F(ProxyTest, AHandOverOfAnythingButTheForwardersConnectionIsClosed) {
  egress_test::FileServer server(dir_ / "www");
  Forwarder forwarder, other;
  ASSERT_NE(forwarder.port, 0);
  ASSERT_NE(other.port, 0);
  ChannelOptions options = options_for(policy_);
  options.unix_path = dir_ / "proxy.sock";
  options.handover_port = forwarder.port;
  auto channel = proxy_->open_channel(options);
  ASSERT_TRUE(channel) << channel.error().message;
  const std::string get =
      "GET http://pkg.test:" + std::to_string(server.port()) + "/hello.txt HTTP/1.0\r\n\r\n";

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd pipe_r(pipe_fds[0]), pipe_w(pipe_fds[1]);
  platform::UniqueFd file(::open((dir_ / "hosts").c_str(), O_RDONLY | O_CLOEXEC));
  int pair_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_fds), 0);
  platform::UniqueFd pair_a(pair_fds[0]), pair_b(pair_fds[1]);
  auto [own_client, own_accepted] = forwarder.connection();
  auto [elsewhere_client, elsewhere] = other.connection();
  auto [first_client, first] = forwarder.connection();
  auto [second_client, second] = forwarder.connection();
  struct Case {
    const char* name;
    std::vector<int> fds;
    std::string bytes;
    // Connections whose handed end was refused: their other end has a request waiting, and
    // once the test closes its own copies (`drop`), sees the end, never an answer.
    std::vector<platform::UniqueFd*> drop;
    int peer = -1;
  };
  const Case cases[] = {
      {"bytes of a request, no descriptor", {}, get, {}, -1},
      {"a pipe", {pipe_w.get()}, "F", {}, -1},
      {"a file", {file.get()}, "F", {}, -1},
      {"a Unix socket", {pair_a.get()}, "F", {}, -1},
      {"the forwarder's listener", {forwarder.listener.get()}, "F", {}, -1},
      {"a client's own end of its connection",
       {own_client.get()},
       "F",
       {&own_client},
       own_accepted.get()},
      {"a connection accepted on another port",
       {elsewhere.get()},
       "F",
       {&elsewhere},
       elsewhere_client.get()},
      {"two connections at once",
       {first.get(), second.get()},
       "F",
       {&first, &second},
       first_client.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer >= 0) send_all(c.peer, get);
    platform::UniqueFd unix_conn = hand_over(dir_ / "proxy.sock", c.fds, c.bytes);
    ASSERT_TRUE(unix_conn);
    EXPECT_EQ(read_to_end(unix_conn.get()), "") << "the proxy answered on the Unix socket";
    for (platform::UniqueFd* fd : c.drop) fd->reset();
    // The proxy kept no copy and served nothing: the connection just ends.
    if (c.peer >= 0) {
      EXPECT_EQ(read_to_end(c.peer), "");
    }
  }
  ASSERT_EVENTUALLY((*channel)->open_connections() == 0);

  auto [client, accepted] = forwarder.connection();
  platform::UniqueFd unix_conn = hand_over(dir_ / "proxy.sock", {accepted.get()});
  accepted.reset();
  send_all(client.get(), get);
  EXPECT_TRUE(read_to_end(client.get()).ends_with("hello through the proxy\n"));
}

// This process's file-creation mask as the kernel shows it, read without changing it.
std::string umask_seen() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return line;
  return "";
}

// A channel's socket is its user's alone (0600), and opening one never changes the process's
// mask: that is every thread's, and a folder made or a program started meanwhile (a session's
// scratch folder, a shell runner) would take the channel's mask for its own.
TEST_F(ProxyTest, AUnixSocketIsMadePrivateWithoutTheProcessMask) {
  const std::string before = umask_seen();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread watcher([&] {
    while (!done.load()) {
      std::string now = umask_seen();
      if (now != before && seen.size() < 5) seen.push_back(now);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ChannelOptions options = options_for(policy_);
    options.unix_path = dir_ / ("channel-" + std::to_string(i) + ".sock");
    auto channel = proxy_->open_channel(options);
    ASSERT_TRUE(channel) << channel.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(options.unix_path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    (*channel)->close();
  }
  done = true;
  watcher.join();
  EXPECT_TRUE(seen.empty()) << "the mask was " << before << ", then " << seen.front();
}

}  // namespace
