#include "tools/runner/runner_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/relay_pipe.h"
#include "platform/unix_address.h"

namespace tools {
namespace {

constexpr size_t kMaxPairs = 512;  // the proxy's own limit per call is the one that counts

// A connection of the command's and its connection to the proxy; each direction's bytes move
// through a pipe of their own (platform/relay_pipe.h), never through this process's memory.
struct Pair {
  platform::UniqueFd a, b;  // the command's connection, the proxy's
  platform::RelayPipe ab, ba;
};

// A connection to the call's proxy socket, or none. Non-blocking from the start: a proxy whose
// backlog is full refuses this one connection (EAGAIN) rather than stall every other. The host's
// socket lies in the session's scratch folder, which may be deeper than an address holds: it is
// then reached through its folder (the sandbox has a /proc of its own).
platform::UniqueFd connect_proxy(const std::string& path) {
  auto addr = platform::UnixAddress::make(path);
  if (!addr) return {};
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), addr->sockaddr(), addr->length()) != 0) return {};
  return fd;
}

std::unique_ptr<Pair> pair_for(platform::UniqueFd a, const std::string& path) {
  platform::UniqueFd b = connect_proxy(path);
  if (!b) return nullptr;  // the call's proxy is gone: the connection is refused
  auto ab = platform::RelayPipe::make();
  auto ba = platform::RelayPipe::make();
  if (!ab || !ba) return nullptr;  // out of descriptors: this connection only
  return std::unique_ptr<Pair>(
      new Pair{std::move(a), std::move(b), std::move(*ab), std::move(*ba)});
}

// One thread, edge-triggered readiness: each readiness pumps both directions of its pair until
// nothing moves (relay_pipe.h), so no readiness is lost and none repeats while nothing changes.
[[noreturn]] void forward(int listener, platform::UniqueFd ep, std::string path) {
  auto watch = [&](int op, int fd, uint32_t events, void* owner) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = owner;
    ::epoll_ctl(ep.get(), op, fd, &ev);
  };
  watch(EPOLL_CTL_ADD, listener, EPOLLIN, nullptr);
  std::unordered_map<Pair*, std::unique_ptr<Pair>> pairs;
  bool listening = true;
  std::vector<Pair*> done;
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep.get(), events, 64, -1);  // -1 (EINTR): no event, try again
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pair*>(events[i].data.ptr);
      if (p == nullptr) {
        for (int k = 0; k < 64 && pairs.size() < kMaxPairs; ++k) {
          platform::UniqueFd a(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (!a) break;
          std::unique_ptr<Pair> pair = pair_for(std::move(a), path);
          if (!pair) continue;
          Pair* key = pair.get();
          pairs.emplace(key, std::move(pair));
          constexpr uint32_t kAll = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          watch(EPOLL_CTL_ADD, key->a.get(), kAll, key);
          watch(EPOLL_CTL_ADD, key->b.get(), kAll, key);
        }
        continue;
      }
      if (std::find(done.begin(), done.end(), p) != done.end()) continue;
      bool ok = p->ab.pump(p->a.get(), p->b.get()) && p->ba.pump(p->b.get(), p->a.get());
      if (!ok || (p->ab.finished() && p->ba.finished())) done.push_back(p);
    }
    for (Pair* p : done) pairs.erase(p);  // closing the descriptors takes them out of the set
    done.clear();
    // At the bound, the listener rests (connections wait in its backlog) until one ends.
    if (listening != (pairs.size() < kMaxPairs)) {
      listening = !listening;
      watch(EPOLL_CTL_MOD, listener, listening ? uint32_t(EPOLLIN) : 0u, nullptr);
    }
  }
}

}  // namespace

Result<uint16_t> start_proxy_forwarder(const std::string& proxy_socket, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail_text(std::string("cannot listen for the sandbox's proxy: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return fail_text(std::string("cannot listen for the sandbox's proxy: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  platform::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) {
    int e = errno;
    ::close(fd);
    return fail_text(std::string("cannot listen for the sandbox's proxy: ") + std::strerror(e));
  }
  std::thread(forward, fd, std::move(ep), proxy_socket).detach();
  return ntohs(addr.sin_port);
}

std::vector<std::pair<std::string, std::string>> proxy_environment() {
  const std::string http = "http://127.0.0.1:" + std::to_string(kSandboxProxyPort);
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(kSandboxProxyPort);
  const std::string local = "localhost,127.0.0.1,::1";
  return {{"HTTP_PROXY", http}, {"http_proxy", http}, {"HTTPS_PROXY", http}, {"https_proxy", http},
          {"ALL_PROXY", socks}, {"all_proxy", socks}, {"NO_PROXY", local},   {"no_proxy", local}};
}

}  // namespace tools
