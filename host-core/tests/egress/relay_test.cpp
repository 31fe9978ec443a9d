// The relay of the sandbox's proxy after a connection was let through: bytes pass both ways
// unchanged, ends are passed on, a client that reads slowly gets every byte, on every path a
// command's client may take (CONNECT and SOCKS5 over TCP, and the runner's forwarder in front of
// a channel's Unix socket, as inside a sandbox); and the bound on one session's connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/egress/proxy.h"
#include "common/files.h"
#include "common/wait.h"
#include "egress/loopback_servers.h"
#include "platform/fd.h"
#include "tools/runner/runner_forward.h"

namespace relay_test {
namespace {

using namespace egress;

using platform::UniqueFd;

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

std::string read_exactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The congestion control of the socket of this process (the proxy's) whose own port is `own`
// and whose peer's port is `peer`; empty when there is none.
std::string congestion_control_of(uint16_t own, uint16_t peer) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in self{}, other{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        self.sin_family != AF_INET || ntohs(self.sin_port) != own)
      continue;
    len = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) != 0 ||
        ntohs(other.sin_port) != peer)
      continue;
    char name[32] = {};
    len = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "";
    return std::string(name, strnlen(name, len));
  }
  return "";
}

enum class Via { kConnect, kSocks5 };

// A tunnel to pkg.test:`port` through the proxy listening on `proxy`, or none when refused.
UniqueFd tunnel(uint16_t proxy, uint16_t port, Via via) {
  UniqueFd fd = connect_to(proxy);
  if (!fd) return {};
  if (via == Via::kConnect) {
    send_all(fd.get(), "CONNECT pkg.test:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
    if (!head.starts_with("HTTP/1.1 200")) return {};
    return fd;
  }
  std::string req("\x05\x01\x00\x05\x01\x00\x03\x08", 8);
  req += "pkg.test";
  req += char(port >> 8);
  req += char(port & 0xff);
  send_all(fd.get(), req);
  std::string answer = read_exactly(fd.get(), 2 + 10);
  if (answer.size() != 12 || answer[3] != 0) return {};
  return fd;
}

struct Path {
  const char* name;
  Via via;
  bool forwarded;  // handed over by the runner's forwarder through the channel's Unix socket
};
constexpr Path kPaths[] = {
    {"connect", Via::kConnect, false},
    {"socks5", Via::kSocks5, false},
    {"forwarder, connect", Via::kConnect, true},
    {"forwarder, socks5", Via::kSocks5, true},
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_files::write(dir_ / "hosts", "127.0.0.1 pkg.test\n");
    ProxyOptions options;
    options.resolve = hosts_file_resolver(dir_ / "hosts", nullptr);
    options.max_session_connections = 4;
    auto proxy = Proxy::start(options);
    ASSERT_TRUE(proxy) << proxy.error().message;
    proxy_ = std::move(*proxy);
    channel_ = open_channel("");
    ASSERT_TRUE(channel_);
    // The forwarder's thread lives as long as the test program, as it does in the runner. It
    // reaches the channel's socket once a connection comes, so it may start first.
    auto forwarder = tools::start_proxy_forwarder((dir_ / "proxy.sock").string(), 0);
    ASSERT_TRUE(forwarder) << forwarder.error().message;
    forwarder_ = *forwarder;
    ChannelOptions unix_options = channel_options("");
    unix_options.unix_path = dir_ / "proxy.sock";
    unix_options.handover_port = forwarder_;
    auto unix_channel = proxy_->open_channel(unix_options);
    ASSERT_TRUE(unix_channel) << unix_channel.error().message;
    unix_channel_ = std::move(*unix_channel);
  }

  static ChannelOptions channel_options(std::string session) {
    ChannelOptions options;
    options.decide = [](const Target& t, Answer answer) {
      answer({.allow = t.host == "pkg.test", .by_name = true, .why = "", .denied = {}});
    };
    options.session = std::move(session);
    return options;
  }
  std::unique_ptr<Channel> open_channel(std::string session) {
    auto channel = proxy_->open_channel(channel_options(std::move(session)));
    EXPECT_TRUE(channel) << channel.error().message;
    return channel ? std::move(*channel) : nullptr;
  }
  uint16_t entry(const Path& path) const { return path.forwarded ? forwarder_ : channel_->port(); }

  test_files::TempDir dir_{"velt-egress-relay"};
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Channel> channel_, unix_channel_;
  uint16_t forwarder_ = 0;
};

// Megabytes each way at once, then the client ends its side: the server sees the end, ends its
// own, and the client gets every byte back in order, then the end.
TEST_F(RelayTest, BytesPassBothWaysUnchangedAndEndsArePassedOn) {
  egress_test::StreamServer server;
  const std::string sent = egress_test::pattern(6 << 20);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    UniqueFd fd = tunnel(entry(path), server.port(), path.via);
    ASSERT_TRUE(fd);
    std::thread writer([&] {
      send_all(fd.get(), "E");
      send_all(fd.get(), sent);
      ::shutdown(fd.get(), SHUT_WR);
    });
    std::string back = read_to_end(fd.get());
    writer.join();
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the bytes came back changed";
  }
  ASSERT_EVENTUALLY(proxy_->stats().connections == 0);
}

// The proxy's end of a client's connection (loopback, on every path) uses Reno, not the system's
// default: a pacing congestion control would hold a download's bytes in flight to a loopback's
// tiny bandwidth-delay product, and a reader kept waiting for a processor starves.
TEST_F(RelayTest, TheProxysEndOfAClientsConnectionUsesReno) {
  egress_test::StreamServer server;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    UniqueFd fd = tunnel(entry(path), server.port(), path.via);
    ASSERT_TRUE(fd);
    EXPECT_EQ(congestion_control_of(entry(path), local_port(fd.get())), "reno");
  }
}

// A client that reads nothing while the server sends: the relay holds what its pipes hold and
// waits; once the client reads, every byte arrives, in order.
TEST_F(RelayTest, ASlowReaderGetsEveryByte) {
  constexpr size_t kBytes = 48 << 20;  // more than every socket buffer on the way holds
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    egress_test::StreamServer server(kBytes);
    UniqueFd fd = tunnel(entry(path), server.port(), path.via);
    ASSERT_TRUE(fd);
    send_all(fd.get(), "S");
    ASSERT_EVENTUALLY(server.blocked());
    std::string got = read_to_end(fd.get());
    EXPECT_EQ(got.size(), kBytes);
    EXPECT_TRUE(got == egress_test::pattern(kBytes)) << "the bytes arrived changed";
  }
}

// The channels of one session share one bound; another session's are not counted against it,
// and a connection given back makes room again.
TEST_F(RelayTest, OneSessionsChannelsShareOneBound) {
  egress_test::StreamServer server;
  auto a1 = open_channel("s1"), a2 = open_channel("s1"), b = open_channel("s2");
  ASSERT_TRUE(a1 && a2 && b);
  std::vector<UniqueFd> held;
  for (Channel* ch : {a1.get(), a2.get(), a1.get(), a2.get()}) {
    held.push_back(tunnel(ch->port(), server.port(), Via::kConnect));
    ASSERT_TRUE(held.back());
  }
  // The fifth of session s1 is closed as it arrives, on either of its channels.
  for (Channel* ch : {a1.get(), a2.get()}) {
    UniqueFd over = connect_to(ch->port());
    char c;
    EXPECT_EQ(::recv(over.get(), &c, 1, 0), 0);
  }
  UniqueFd other = tunnel(b->port(), server.port(), Via::kConnect);
  ASSERT_TRUE(other);
  send_all(other.get(), "Eping");
  EXPECT_EQ(read_exactly(other.get(), 4), "ping");

  held.front().reset();
  ASSERT_EVENTUALLY(a1->open_connections() == 1);
  UniqueFd again = tunnel(a2->port(), server.port(), Via::kConnect);
  ASSERT_TRUE(again);
  send_all(again.get(), "Epong");
  EXPECT_EQ(read_exactly(again.get(), 4), "pong");
}

// A flood of connections through the forwarder (a command opening thousands at once) fills only
// its own channel, up to its bound, while another channel's tunnel works; once the flood ends,
// the forwarder hands over again as before.
TEST_F(RelayTest, AFloodThroughTheForwarderCostsOnlyItsOwnChannel) {
  egress_test::StreamServer server;
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 2000; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(forwarder_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    flood.push_back(std::move(fd));
  }
  ASSERT_EVENTUALLY(unix_channel_->open_connections() >= 500);
  EXPECT_LE(unix_channel_->open_connections(), 512u);
  UniqueFd other = tunnel(channel_->port(), server.port(), Via::kConnect);
  ASSERT_TRUE(other);
  send_all(other.get(), "Eping");
  EXPECT_EQ(read_exactly(other.get(), 4), "ping");

  flood.clear();
  ASSERT_EVENTUALLY(unix_channel_->open_connections() == 0);
  for (const Path& path : kPaths) {
    if (!path.forwarded) continue;
    SCOPED_TRACE(path.name);
    UniqueFd fd = tunnel(forwarder_, server.port(), path.via);
    ASSERT_TRUE(fd);
    send_all(fd.get(), "Epong");
    EXPECT_EQ(read_exactly(fd.get(), 4), "pong");
  }
}

// Names that resolve slowly (or never) cost their own session's connections only: another
// session's look-up goes ahead while every one of the first session's waits.
TEST(ResolverShare, ASlowNameCostsOnlyItsOwnSession) {
  test_files::TempDir dir{"velt-egress-slow"};
  test_files::write(dir / "hosts", "127.0.0.1 pkg.test\n");
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> waiting{0};
  Resolve file = hosts_file_resolver(dir / "hosts", nullptr);
  ProxyOptions options;
  options.resolve = [&](const std::string& host, uint16_t port) -> Result<Addresses> {
    if (host != "slow.test") return file(host, port);
    ++waiting;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return fail_text("slow.test: no address");
  };
  auto proxy = Proxy::start(options);
  ASSERT_TRUE(proxy) << proxy.error().message;
  struct Release {  // before the proxy joins its resolver threads
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};
  ChannelOptions channel;
  channel.decide = [](const Target&, Answer answer) {
    answer({.allow = true, .by_name = true, .why = "", .denied = {}});
  };
  channel.session = "slow";
  auto slow = (*proxy)->open_channel(channel);
  channel.session = "other";
  auto other = (*proxy)->open_channel(channel);
  ASSERT_TRUE(slow && other);

  std::vector<UniqueFd> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(connect_to((*slow)->port()));
    send_all(stuck.back().get(), "CONNECT slow.test:443 HTTP/1.1\r\n\r\n");
  }
  ASSERT_EVENTUALLY(waiting.load() >= 2);
  egress_test::StreamServer server;
  UniqueFd fd = tunnel((*other)->port(), server.port(), Via::kConnect);
  ASSERT_TRUE(fd) << "the other session's look-up waited behind the slow names";
  send_all(fd.get(), "Eping");
  EXPECT_EQ(read_exactly(fd.get(), 4), "ping");
}

}  // namespace
}  // namespace relay_test
