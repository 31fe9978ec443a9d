// Which resolved addresses a confined command's connection may land on without its host being
// allowed by name: none of the machine's own (loopback, "this network", the unspecified
// address), link-local (a cloud's metadata service at 169.254.169.254), private (RFC 1918,
// shared address space, unique local IPv6), multicast or reserved. IPv4-mapped and NAT64 IPv6
// addresses are judged by the IPv4 address they carry.
//
// Pure functions; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <string>

namespace egress {

// Whether the address (AF_INET or AF_INET6; anything else counts as local) is one of the
// above.
bool is_local_or_private(const sockaddr_storage& address);

// The address as text ("127.0.0.1", "::1"), without the port.
std::string address_text(const sockaddr_storage& address);

}  // namespace egress
