#include "tools/runner/runner_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/fd.h"
#include "platform/fd_passing.h"
#include "platform/unix_address.h"

namespace tools {
namespace {

// Hands `accepted` to the call's proxy: a connection to its socket, one byte and the descriptor.
// Non-blocking throughout: a proxy whose backlog is full refuses this one connection (EAGAIN)
// rather than stall every other. Whatever fails, the descriptor is closed here; the proxy's copy,
// when it got one, is its own.
void hand_over(const platform::UnixAddress& proxy, platform::UniqueFd accepted) {
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s || ::connect(s.get(), proxy.sockaddr(), proxy.length()) != 0) return;
  (void)platform::send_descriptor(s.get(), accepted.get(), 'F', MSG_DONTWAIT);
}

// One thread: accept, hand over, close; nothing is held between connections.
[[noreturn]] void forward(platform::UniqueFd listener,
                          std::shared_ptr<const platform::UnixAddress> proxy) {
  for (;;) {
    platform::UniqueFd a(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (a) {
      hand_over(*proxy, std::move(a));
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: the connection waits in the backlog; rest a moment, not spin.
      ::poll(nullptr, 0, 50);
    }
  }
}

}  // namespace

Result<uint16_t> start_proxy_forwarder(const std::string& proxy_socket, uint16_t port) {
  auto failed = [](const std::string& cause) {
    return fail_text("cannot listen for the sandbox's proxy: " + cause);
  };
  auto address = platform::UnixAddress::make(proxy_socket);
  if (!address) return failed(address.error().message);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return failed(std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  auto proxy = std::make_shared<const platform::UnixAddress>(std::move(*address));
  std::thread(forward, std::move(fd), std::move(proxy)).detach();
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
