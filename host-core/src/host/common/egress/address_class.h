// Which addresses a confined command's connection may land on without its host being allowed by
// name: none of the machine's own (loopback, "this network", the unspecified address, and every
// address of its interfaces, whatever its range), link-local (a cloud's metadata service at
// 169.254.169.254), private (RFC 1918, shared address space, unique local IPv6), multicast or
// reserved. IPv4-mapped and NAT64 IPv6 addresses are judged by the IPv4 address they carry.
//
// The interfaces' addresses are read with getifaddrs and read again whenever the kernel reports
// an address added or removed (a netlink socket subscribed to those changes, drained at each
// check), so an address counts from the moment it is configured. Without that socket they are
// read at every check.
//
// Thread safety: every function may be called from any thread (the interfaces' addresses are
// behind a mutex of their own, held for the check only).
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace egress {

// What kind of local address `address` is ("a loopback address", "a link-local address (where
// clouds serve their metadata)", "an address of this machine's own interfaces", ...), to follow
// "<address> is "; none when it is none of the above. AF_INET and AF_INET6; anything else is
// "an address of no known family".
std::optional<std::string_view> local_address_class(const sockaddr_storage& address);

// Whether the address is one of the above.
inline bool is_local_or_private(const sockaddr_storage& address) {
  return local_address_class(address).has_value();
}

// Only the fixed ranges above, not the interfaces' addresses (pure).
std::optional<std::string_view> local_range_class(const sockaddr_storage& address);

// Whether the address is one of this machine's interfaces' (an IPv4-mapped one by its IPv4).
bool is_own_address(const sockaddr_storage& address);

// Why a connection to `host` may not land on `address`, a local one of class `cls`: "<host> is
// <class>; ..." for an address, "<host> resolves to <address>, <class>; ..." for a name, each
// ending "only a pattern in shellSandbox.allowedHosts that names <host> exactly lets commands
// reach it".
std::string local_refusal(std::string_view host, const sockaddr_storage& address,
                          std::string_view cls);

// The address an address text names ("127.0.0.1", "::1", as inet_pton reads them), port 0; none
// for any other text.
std::optional<sockaddr_storage> address_of(std::string_view text);

// The address as text ("127.0.0.1", "::1"; an IPv4-mapped one as its IPv4), without the port.
std::string address_text(const sockaddr_storage& address);

}  // namespace egress
