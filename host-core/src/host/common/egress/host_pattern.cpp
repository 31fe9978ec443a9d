#include "common/egress/host_pattern.h"

#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace egress {
namespace {

bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

// ASCII lower case without the final dot; none when it is no host name.
std::optional<std::string> normalize_name(std::string_view host) {
  std::string name;
  name.reserve(host.size());
  for (char c : host) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!valid_name(name)) return std::nullopt;
  return name;
}

std::string ipv4_text(const void* address) {
  char out[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address, out, sizeof out);
  return out;
}

// An IPv6 address in the one form: an IPv4-mapped one as its IPv4 address (a connection to it
// reaches that one), any other as inet_ntop writes it.
std::string ipv6_text(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) return ipv4_text(address.s6_addr + 12);
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &address, out, sizeof out);
  return out;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr buf;
    if (inet_pton(AF_INET6, inner.c_str(), &buf) != 1) return std::nullopt;
    return ipv6_text(buf);
  }
  std::optional<std::string> name = normalize_name(host);
  if (!name) {
    // A bare IPv6 address (SOCKS5's address, a pattern's host without a port).
    std::string text(host);
    in6_addr buf;
    if (inet_pton(AF_INET6, text.c_str(), &buf) != 1) return std::nullopt;
    return ipv6_text(buf);
  }
  // Every form the resolver reads as an IPv4 address (inet_aton's: one to four parts, each
  // decimal, octal after a 0 or hexadecimal after 0x, the last filling the bytes left) is that
  // address: "2130706433", "0x7f000001", "127.1" and "0177.0.0.1" are all 127.0.0.1. A valid
  // name holds no space, after which inet_aton would ignore the rest.
  in_addr v4;
  if (inet_aton(name->c_str(), &v4) == 1) return ipv4_text(&v4);
  return name;
}

bool is_address(std::string_view normalized_host) {
  if (normalized_host.find(':') != std::string_view::npos) return true;
  std::string text(normalized_host);
  in_addr v4;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

std::optional<HostPattern> parse_host_pattern(std::string_view text) {
  HostPattern p;
  std::string_view host = text;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      p.port = parse_port(rest.substr(1));
      if (!p.port) return std::nullopt;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
    p.port = parse_port(host.substr(colon + 1));
    if (!p.port) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.starts_with("*.")) {
    p.wildcard = true;
    host.remove_prefix(2);
  }
  // A wildcard's suffix is a name: below an address there are none.
  std::optional<std::string> normalized = p.wildcard ? normalize_name(host) : normalize_host(host);
  if (!normalized) return std::nullopt;
  if (p.wildcard && is_ip_literal(*normalized)) return std::nullopt;
  p.host = std::move(*normalized);
  return p;
}

bool HostPattern::matches(std::string_view h, uint16_t want_port) const {
  if (port && *port != want_port) return false;
  if (!wildcard) return h == host;
  if (is_address(h)) return false;  // an address is decided by itself, never by its digits' text
  return h.size() > host.size() + 1 && h.ends_with(host) && h[h.size() - host.size() - 1] == '.';
}

bool HostPattern::names_exactly(std::string_view h, uint16_t want_port) const {
  return !wildcard && matches(h, want_port);
}

std::optional<std::string> host_list_error(std::string_view key, const nlohmann::json& value) {
  std::string shape = std::string(key) +
                      " must be a list of host patterns (example.org, *.example.org, optionally "
                      ":port)";
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return shape;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) return shape;
    const std::string& text = entry.get_ref<const std::string&>();
    if (!parse_host_pattern(text)) return shape + ": " + text;
  }
  return std::nullopt;
}

std::vector<HostPattern> parse_host_list(const nlohmann::json& value) {
  std::vector<HostPattern> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) continue;
    if (auto p = parse_host_pattern(entry.get_ref<const std::string&>())) out.push_back(*p);
  }
  return out;
}

bool any_matches(const std::vector<HostPattern>& list, std::string_view host, uint16_t port) {
  for (const HostPattern& p : list)
    if (p.matches(host, port)) return true;
  return false;
}

bool any_names_exactly(const std::vector<HostPattern>& list, std::string_view host, uint16_t port) {
  for (const HostPattern& p : list)
    if (p.names_exactly(host, port)) return true;
  return false;
}

}  // namespace egress
