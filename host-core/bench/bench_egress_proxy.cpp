// The filtering proxy of sandboxed commands against the direct path, on loopback:
//   - a 100 MB download through CONNECT against the same download straight from the server
//     (target: throughput at least 0.9 of the direct one);
//   - the time to first byte of 1,000 small requests to an allowed host, each on a new
//     connection, through CONNECT and directly (target: p50 added at most 1 ms);
//   - the memory of the process holding 1,000 open tunnels (resident set before and after).
// The servers are threads of this program; the name the client asks for resolves through a
// hosts file, as tests do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/egress/proxy.h"
#include "common/egress/resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Reads until "\r\n\r\n" (the proxy's answer to CONNECT); false when the proxy refused.
bool read_connect_answer(int fd) {
  std::string head;
  char c;
  while (head.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) return head.starts_with("HTTP/1.1 200");
  }
  return false;
}

// The server's side of each benchmark: the first byte says what the client wants. "B": the bulk
// download, "Q": a one-byte answer (each on a thread of its own); "H": the connection is held,
// threadless, so that the resident set measured is the proxy's.
constexpr size_t kBulk = 100u << 20;
void serve(int listener) {
  std::vector<int> held;
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char kind = 0;
    if (::recv(c, &kind, 1, 0) != 1) {
      ::close(c);
      continue;
    }
    if (kind == 'H') {
      held.push_back(c);
      continue;
    }
    std::thread([c, kind] {
      if (kind == 'B') {
        std::vector<char> chunk(1 << 16, 'x');
        for (size_t sent = 0; sent < kBulk; sent += chunk.size())
          send_all(c, chunk.data(), chunk.size());
      } else {
        send_all(c, "!", 1);
      }
      ::close(c);
    }).detach();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A connection to the server, directly or through the proxy's CONNECT.
int open_to_server(uint16_t server, uint16_t proxy) {
  if (proxy == 0) return connect_loopback(server);
  int fd = connect_loopback(proxy);
  std::string req = "CONNECT bench.test:" + std::to_string(server) + " HTTP/1.1\r\n\r\n";
  send_all(fd, req.data(), req.size());
  if (!read_connect_answer(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double download_mb_per_s(uint16_t server, uint16_t proxy) {
  std::vector<char> buf(1 << 16);
  auto start = Clock::now();
  int fd = open_to_server(server, proxy);
  send_all(fd, "B", 1);
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != kBulk) std::fprintf(stderr, "short download: %zu bytes\n", got);
  return double(got) / (1 << 20) / s;
}

std::vector<double> first_byte_ms(uint16_t server, uint16_t proxy, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    int fd = open_to_server(server, proxy);
    send_all(fd, "Q", 1);
    char c;
    ::recv(fd, &c, 1, 0);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::close(fd);
  }
  return out;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velt-bench-egress-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/hosts") << "127.0.0.1 bench.test\n";
  uint16_t server = 0;
  int listener = listen_loopback(server);
  std::thread(serve, listener).detach();

  egress::ProxyOptions options;
  options.resolve = egress::hosts_file_resolver(dir + "/hosts", nullptr);
  auto proxy = egress::Proxy::start(options);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  egress::ChannelOptions ch;
  ch.max_connections = 2000;
  ch.decide = [](const egress::Target& t, egress::Answer answer) {
    answer({.allow = t.host == "bench.test", .by_name = true, .why = ""});
  };
  auto channel = (*proxy)->open_channel(ch);
  if (!channel) return 1;
  const uint16_t via = (*channel)->port();

  std::vector<double> direct, proxied;
  for (int i = 0; i < 5; ++i) {
    direct.push_back(download_mb_per_s(server, 0));
    proxied.push_back(download_mb_per_s(server, via));
  }
  std::printf(
      "100 MB download: direct %.0f MB/s, through the proxy %.0f MB/s (ratio %.2f; "
      "target >= 0.90)\n",
      median(direct), median(proxied), median(proxied) / median(direct));

  first_byte_ms(server, 0, 50);
  first_byte_ms(server, via, 50);
  std::vector<double> d = first_byte_ms(server, 0, 1000);
  std::vector<double> p = first_byte_ms(server, via, 1000);
  std::printf(
      "time to first byte, 1,000 requests on new connections: direct p50 %.3f ms, "
      "through the proxy p50 %.3f ms (added %.3f ms; target <= 1 ms)\n",
      median(d), median(p), median(p) - median(d));

  long before = rss_kb();
  std::vector<int> open;
  for (int i = 0; i < 1000; ++i) {
    int fd = open_to_server(server, via);
    if (fd < 0) break;
    send_all(fd, "H", 1);
    open.push_back(fd);
  }
  while ((*channel)->open_connections() < open.size()) std::this_thread::yield();
  long after = rss_kb();
  std::printf(
      "1,000 open proxied connections: %zu open, resident set %ld KB -> %ld KB "
      "(+%ld KB, %.1f KB per connection)\n",
      open.size(), before, after, after - before,
      double(after - before) / double(std::max<size_t>(open.size(), 1)));
  for (int fd : open) ::close(fd);
  std::remove((dir + "/hosts").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
