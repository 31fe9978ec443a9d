#include "plugins/install/plain_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/fd.h"
#include "plugins/install/zip_extract.h"
#include "runtime/io.h"

namespace plugins::install {

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(15);
// Room for a response head before the body starts; a head that never ends within it is not
// an HTTP response the host can use.
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::atomic<int64_t> g_time_limit_ms{kPlainHttpTimeLimit.count()};

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool holds_control_or_blank(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// The end of the request's total time.
struct Budget {
  runtime::TimePoint end;
  std::chrono::milliseconds limit;

  bool passed() const { return runtime::Clock::now() >= end; }
};

enum class Wait { kReady, kIdle, kOver };

// Waits until `fd` is ready for `events`: at most kIoTimeout (kIdle after it), and never past
// the end of the budget (kOver).
Result<Wait> wait_ready(int fd, short events, const Budget& budget) {
  const runtime::TimePoint now = runtime::Clock::now();
  if (now >= budget.end) return Wait::kOver;
  pollfd p{fd, events, 0};
  auto ready = runtime::wait_fds(std::span<pollfd>(&p, 1), std::min(now + kIoTimeout, budget.end));
  if (!ready) return fail(std::move(ready.error()));
  if (*ready) return Wait::kReady;
  return budget.passed() ? Wait::kOver : Wait::kIdle;
}

Error timed_out(std::string_view url, const Budget& budget, size_t body_bytes) {
  return err("PLUGIN_NETWORK", "download timed out for " + std::string(url) +
                                   ": operation timed out after " +
                                   std::to_string(budget.limit.count()) + " milliseconds with " +
                                   std::to_string(body_bytes) + " bytes received");
}

// kIdle and kOver as errors: ETIMEDOUT, or the budget's time-out.
Status ready_or_error(Result<Wait> waited, std::string_view url, const Budget& budget,
                      size_t body_bytes) {
  if (!waited) return fail(std::move(waited.error()));
  if (*waited == Wait::kIdle) return fail(platform::os_error(ETIMEDOUT));
  if (*waited == Wait::kOver) return fail(timed_out(url, budget, body_bytes));
  return {};
}

Result<platform::UniqueFd> connect_to(const std::string& host, uint16_t port,
                                      const Budget& budget) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return fail(err(rc == EAI_SYSTEM ? platform::os_error_text(errno) : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    platform::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    auto ready = wait_ready(fd.get(), POLLOUT, budget);
    if (!ready || *ready != Wait::kReady) {
      last_error = ETIMEDOUT;
      continue;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error == 0) return fd;
    last_error = so_error;
  }
  return fail(platform::os_error(last_error));
}

Status send_all(int fd, std::string_view data, std::string_view url, const Budget& budget) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto w = ready_or_error(wait_ready(fd, POLLOUT, budget), url, budget, 0); !w) return w;
      continue;
    }
    return fail(platform::os_error(n < 0 ? errno : EIO));
  }
  return {};
}

}  // namespace

void set_plain_http_time_limit_for_tests(std::chrono::milliseconds limit) {
  g_time_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

PlainHttpTarget parse_plain_http_url(std::string_view url) {
  std::string_view rest = url.substr(std::min<size_t>(url.size(), 7));
  PlainHttpTarget target;
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view after = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  target.path = "/" + std::string(after);
  const size_t colon = authority.find(':');
  target.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    port_text = port_text.substr(0, port_text.find(':'));
    target.port = parse_port(port_text).value_or(80);
  }
  return target;
}

Result<std::string> plain_http_get(std::string_view url) {
  if (holds_control_or_blank(url))
    return fail("PLUGIN_NETWORK", "unsupported marketplace url: " + std::string(url));
  const std::chrono::milliseconds limit(g_time_limit_ms.load(std::memory_order_relaxed));
  const Budget budget{runtime::Clock::now() + limit, limit};
  const PlainHttpTarget target = parse_plain_http_url(url);
  auto fd = connect_to(target.host, target.port, budget);
  if (!fd) {
    if (budget.passed()) return fail(timed_out(url, budget, 0));
    return fail(std::move(fd.error())
                    .context("connect " + target.host + ":" + std::to_string(target.port)));
  }
  const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                              "\r\nConnection: close\r\nUser-Agent: velt-host-core\r\n"
                              "Accept: */*\r\n\r\n";
  if (auto sent = send_all(fd->get(), request, url, budget); !sent)
    return fail(std::move(sent.error()));

  std::string received;
  std::optional<size_t> body_at;
  char buf[65536];
  auto body_bytes = [&] { return body_at ? received.size() - *body_at : size_t{0}; };
  for (;;) {
    // Checked on every pass too: a server that always has a little more ready never lets the
    // reads wait.
    if (budget.passed()) return fail(timed_out(url, budget, body_bytes()));
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto waited = wait_ready(fd->get(), POLLIN, budget);
        if (auto w = ready_or_error(std::move(waited), url, budget, body_bytes()); !w)
          return fail(std::move(w.error()));
        continue;
      }
      return fail(platform::os_error(errno));
    }
    const size_t searched = received.size() < 3 ? 0 : received.size() - 3;
    received.append(buf, static_cast<size_t>(n));
    if (!body_at) {
      const size_t end = received.find("\r\n\r\n", searched);
      if (end != std::string::npos) {
        body_at = end + 4;
      } else if (received.size() > kMaxHeadBytes + kMaxPackageBytes) {
        return fail("PLUGIN_NETWORK", "invalid HTTP response");
      }
    }
    if (body_at && received.size() - *body_at > kMaxPackageBytes) return fail(package_too_large());
  }
  if (!body_at) return fail("PLUGIN_NETWORK", "invalid HTTP response");
  return received.substr(*body_at);
}

}  // namespace plugins::install
