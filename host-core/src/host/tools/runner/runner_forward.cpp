#include "tools/runner/runner_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace tools {
namespace {

constexpr size_t kBuffer = 32 * 1024;
constexpr size_t kMaxPairs = 512;  // the proxy's own limit per call is the one that counts

struct Half {
  std::unique_ptr<char[]> bytes{new char[kBuffer]};
  size_t begin = 0, end = 0;
  bool eof = false;   // the reading side ended
  bool shut = false;  // and the writing side was told
};

struct Pair {
  int a = -1, b = -1;  // the command's connection, the proxy's
  Half ab, ba;
};

void close_pair(Pair& p) {
  ::close(p.a);
  ::close(p.b);
}

int connect_proxy(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Moves what `from` has into `h`, and what `h` holds into `to`. False when the pair is done for.
bool pump(int from, int to, Half& h, short from_events, short to_events) {
  if (!h.eof && (from_events & (POLLIN | POLLHUP | POLLERR)) && h.end < kBuffer) {
    ssize_t n = ::recv(from, h.bytes.get() + h.end, kBuffer - h.end, 0);
    if (n > 0)
      h.end += size_t(n);
    else if (n == 0)
      h.eof = true;
    else if (errno != EAGAIN && errno != EINTR)
      return false;
  }
  if (h.begin < h.end && (to_events & POLLOUT)) {
    ssize_t n = ::send(to, h.bytes.get() + h.begin, h.end - h.begin, MSG_NOSIGNAL);
    if (n > 0)
      h.begin += size_t(n);
    else if (errno != EAGAIN && errno != EINTR)
      return false;
  }
  if (h.begin == h.end) h.begin = h.end = 0;
  if (h.eof && h.begin == h.end && !h.shut) {
    ::shutdown(to, SHUT_WR);
    h.shut = true;
  }
  return true;
}

[[noreturn]] void forward(int listener, std::string path) {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener, short(pairs.size() < kMaxPairs ? POLLIN : 0), 0});
    for (const auto& p : pairs) {
      short a = 0, b = 0;
      if (!p->ab.eof && p->ab.end < kBuffer) a |= POLLIN;
      if (!p->ba.eof && p->ba.end < kBuffer) b |= POLLIN;
      if (p->ab.begin < p->ab.end) b |= POLLOUT;
      if (p->ba.begin < p->ba.end) a |= POLLOUT;
      fds.push_back({p->a, a, 0});
      fds.push_back({p->b, b, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < pairs.size();) {
      Pair& p = *pairs[i];
      short ra = fds[1 + 2 * i].revents, rb = fds[2 + 2 * i].revents;
      bool ok = pump(p.a, p.b, p.ab, ra, rb) && pump(p.b, p.a, p.ba, rb, ra);
      if (!ok || (p.ab.shut && p.ba.shut)) {
        close_pair(p);
        pairs.erase(pairs.begin() + long(i));
        fds.erase(fds.begin() + 1 + long(2 * i), fds.begin() + 3 + long(2 * i));
        continue;
      }
      ++i;
    }
    if (fds[0].revents & POLLIN) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = connect_proxy(path);
      if (b < 0) {
        ::close(a);  // the call's proxy is gone: the connection is refused
        continue;
      }
      auto p = std::make_unique<Pair>();
      p->a = a;
      p->b = b;
      pairs.push_back(std::move(p));
    }
  }
}

}  // namespace

Status start_proxy_forwarder(const std::string& proxy_socket) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail_text(std::string("cannot listen for the sandbox's proxy: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSandboxProxyPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return fail_text(std::string("cannot listen for the sandbox's proxy: ") + std::strerror(e));
  }
  std::thread(forward, fd, proxy_socket).detach();
  return {};
}

std::vector<std::pair<std::string, std::string>> proxy_environment() {
  const std::string http = "http://127.0.0.1:" + std::to_string(kSandboxProxyPort);
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(kSandboxProxyPort);
  const std::string local = "localhost,127.0.0.1,::1";
  return {{"HTTP_PROXY", http}, {"http_proxy", http}, {"HTTPS_PROXY", http}, {"https_proxy", http},
          {"ALL_PROXY", socks}, {"all_proxy", socks}, {"NO_PROXY", local},   {"no_proxy", local}};
}

}  // namespace tools
