#include "common/egress/address_class.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fd.h"

namespace egress {
namespace {

constexpr std::string_view kLoopback = "a loopback address of this machine";
constexpr std::string_view kThisMachine = "an address of this machine";
constexpr std::string_view kOwn = "an address of this machine's own interfaces";
constexpr std::string_view kLinkLocal = "a link-local address (where clouds serve their metadata)";
constexpr std::string_view kPrivate = "an address of a private network";
constexpr std::string_view kShared = "an address of a carrier's private network";
constexpr std::string_view kMulticast = "a multicast address";
constexpr std::string_view kReserved = "a reserved address";

std::optional<std::string_view> v4_class(uint32_t a) {
  auto in = [a](uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x7F000000, 8)) return kLoopback;
  if (in(0x00000000, 8)) return kThisMachine;  // "this network", the unspecified address
  if (in(0xA9FE0000, 16)) return kLinkLocal;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return kPrivate;
  if (in(0x64400000, 10)) return kShared;
  if (in(0xE0000000, 4)) return kMulticast;
  // Protocol assignments, benchmarking, the reserved block and broadcast.
  if (in(0xC0000000, 24) || in(0xC6120000, 15) || in(0xF0000000, 4)) return kReserved;
  return std::nullopt;
}

uint32_t v4_at(const uint8_t* b, int offset) {
  uint32_t v;
  std::memcpy(&v, b + offset, 4);
  return ntohl(v);
}

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address in one comparable form: 4 bytes for IPv4 (also an IPv4-mapped IPv6 one), 16 for
// IPv6; none for another family.
struct Bytes {
  std::array<uint8_t, 16> b{};
  uint8_t size = 0;
  bool operator==(const Bytes& o) const { return size == o.size && b == o.b; }
};

std::optional<Bytes> bytes_of(const sockaddr* a) {
  Bytes out;
  if (a->sa_family == AF_INET) {
    std::memcpy(out.b.data(), &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    out.size = 4;
    return out;
  }
  if (a->sa_family != AF_INET6) return std::nullopt;
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
  if (std::memcmp(b, kMapped, 12) == 0) {
    std::memcpy(out.b.data(), b + 12, 4);
    out.size = 4;
  } else {
    std::memcpy(out.b.data(), b, 16);
    out.size = 16;
  }
  return out;
}

// The interfaces' addresses, read again after every change the kernel reports.
class OwnAddresses {
 public:
  OwnAddresses() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    platform::UniqueFd sock(fd);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    changes_ = std::move(sock);
  }

  bool contains(const Bytes& address) {
    std::lock_guard lock(mu_);
    if (changed()) read();
    for (const Bytes& own : addresses_)
      if (own == address) return true;
    return false;
  }

 private:
  // Whether the addresses must be read (again): never read, no change socket, or a change (or
  // a lost one: the socket's queue overflowed) reported since. Drains what was reported.
  bool changed() {
    bool changed = !read_ || !changes_;
    if (!changes_) return changed;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(changes_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return changed;
      } else {
        return true;  // ENOBUFS: changes were lost; anything else: read every time
      }
    }
  }

  void read() {
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      read_ = false;  // read again at the next check
      return;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
      if (i->ifa_addr)
        if (auto b = bytes_of(i->ifa_addr)) addresses_.push_back(*b);
    ::freeifaddrs(list);
    read_ = true;
  }

  std::mutex mu_;  // guards everything below
  platform::UniqueFd changes_;
  bool read_ = false;
  std::vector<Bytes> addresses_;
};

OwnAddresses& own_addresses() {
  static OwnAddresses* own = new OwnAddresses();  // lives as long as the process
  return *own;
}

}  // namespace

std::optional<std::string_view> local_range_class(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address);
    return v4_class(ntohl(sin.sin_addr.s_addr));
  }
  if (address.ss_family != AF_INET6) return "an address of no known family";
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address);
  const uint8_t* b = sin6.sin6_addr.s6_addr;
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return v4_class(v4_at(b, 12));
  if (std::memcmp(b, kZero, 12) == 0) {  // ::, ::1 and the old compatible form
    static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kOne, 16) == 0 ? kLoopback : kThisMachine;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return kLinkLocal;
  if ((b[0] & 0xfe) == 0xfc) return kPrivate;  // unique local
  if (b[0] == 0xff) return kMulticast;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kPrivate;  // the old site-local
  return std::nullopt;
}

bool is_own_address(const sockaddr_storage& address) {
  auto b = bytes_of(reinterpret_cast<const sockaddr*>(&address));
  return b && own_addresses().contains(*b);
}

std::optional<std::string_view> local_address_class(const sockaddr_storage& address) {
  if (auto fixed = local_range_class(address)) return fixed;
  if (is_own_address(address)) return kOwn;
  return std::nullopt;
}

std::string local_refusal(std::string_view host, const sockaddr_storage& address,
                          std::string_view cls) {
  std::string text = address_text(address);
  std::string why(host);
  why += text == host ? " is " : " resolves to " + text + ", ";
  why += cls;
  why += "; only a pattern in shellSandbox.allowedHosts that names ";
  why += host;
  why += " exactly lets commands reach it";
  return why;
}

std::optional<sockaddr_storage> address_of(std::string_view text) {
  std::string copy(text);
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return out;
  }
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

std::string address_text(const sockaddr_storage& address) {
  char out[INET6_ADDRSTRLEN] = "?";
  auto b = bytes_of(reinterpret_cast<const sockaddr*>(&address));
  if (b && b->size == 4)
    inet_ntop(AF_INET, b->b.data(), out, sizeof out);
  else if (b)
    inet_ntop(AF_INET6, b->b.data(), out, sizeof out);
  return out;
}

}  // namespace egress
