// Host patterns of the shell sandbox's network lists (`shellSandbox.allowedHosts`,
// `shellSandbox.deniedHosts`): "example.org" (that host only), "*.example.org" (any host below
// it, not example.org itself), either optionally followed by ":<port>" (that port only; without
// one, every port). An IPv4 address, or an IPv6 address in brackets ("[::1]:8080"), is a host
// too and matches only itself, whatever its spelling: a pattern and the host a client names are
// brought to one form (normalize_host) before they are compared, so that "127.1", "2130706433",
// "0x7f000001", "0177.0.0.1" and "[::ffff:127.0.0.1]" all are 127.0.0.1. A wildcard matches
// names only, never an address.
//
// Host names are compared in lower case without a final dot.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace egress {

struct HostPattern {
  std::string host;       // lower case, no final dot; without the "*." of a wildcard
  bool wildcard = false;  // "*.host": strictly below host
  std::optional<uint16_t> port;

  bool matches(std::string_view normalized_host, uint16_t port) const;
  // Whether it names exactly this host (no wildcard) and the port (or every port): what lets a
  // host reach the machine's own or private addresses.
  bool names_exactly(std::string_view normalized_host, uint16_t port) const;
};

// The host a client asked for, normalised: ASCII lower case, the final dot dropped; an address
// as inet_ntop writes it, whichever spelling named it: every form the system's resolver reads as
// an IPv4 address (inet_aton's decimal, octal, hexadecimal and short forms), IPv6 with or without
// brackets, an IPv4-mapped IPv6 address as its IPv4 address. None when it is no host name (empty,
// longer than 253 bytes, a label empty or longer than 63 bytes, a byte other than letters,
// digits, '-', '_' and '.') and no IP address.
std::optional<std::string> normalize_host(std::string_view host);

// Whether a normalised host is an address ("10.0.0.5", "::1") rather than a name.
bool is_address(std::string_view normalized_host);

// The pattern in `text`, or none when it is not one of the forms above.
std::optional<HostPattern> parse_host_pattern(std::string_view text);

// The message for an invalid list under `key` ("shellSandbox.allowedHosts"): "<key> must be a
// list of host patterns (example.org, *.example.org, optionally :port): <entry>" (the first bad
// entry, or without ": <entry>" when the value is not a list of strings); none when valid or
// null.
std::optional<std::string> host_list_error(std::string_view key, const nlohmann::json& value);

// The patterns of a list that passed host_list_error (entries that do not parse are skipped).
std::vector<HostPattern> parse_host_list(const nlohmann::json& value);

// Whether any pattern matches / names exactly.
bool any_matches(const std::vector<HostPattern>& list, std::string_view host, uint16_t port);
bool any_names_exactly(const std::vector<HostPattern>& list, std::string_view host, uint16_t port);

}  // namespace egress
