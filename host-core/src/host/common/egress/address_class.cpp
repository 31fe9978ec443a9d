#include "common/egress/address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace egress {
namespace {

bool v4_local_or_private(uint32_t a) {
  auto in = [a](uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) ||   // this network
         in(0x0A000000, 8) ||   // private
         in(0x64400000, 10) ||  // shared address space
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local, cloud metadata
         in(0xAC100000, 12) ||  // private
         in(0xC0000000, 24) ||  // protocol assignments
         in(0xC0A80000, 16) ||  // private
         in(0xC6120000, 15) ||  // benchmarking
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved, broadcast
}

}  // namespace

bool is_local_or_private(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address);
    return v4_local_or_private(ntohl(sin.sin_addr.s_addr));
  }
  if (address.ss_family != AF_INET6) return true;
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address);
  const uint8_t* b = sin6.sin6_addr.s6_addr;
  auto v4_at = [b](int offset) {
    uint32_t v;
    std::memcpy(&v, b + offset, 4);
    return ntohl(v);
  };
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return v4_local_or_private(v4_at(12));
  if (std::memcmp(b, kZero, 12) == 0) return true;         // ::, ::1 and the old compatible form
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local
  if (b[0] == 0xff) return true;                           // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // old site-local
  return false;
}

std::string address_text(const sockaddr_storage& address) {
  char out[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out, sizeof out);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, out, sizeof out);
  return out;
}

}  // namespace egress
