#include "common/egress/proxy_request.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <charconv>
#include <optional>

#include "common/egress/host_pattern.h"
#include "text/case.h"

namespace egress {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

struct Authority {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "[v6]:port", or without the port when `default_port` is given.
std::optional<Authority> parse_authority(std::string_view text,
                                         std::optional<uint16_t> default_port) {
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
  }
  Authority a;
  if (has_port) {
    auto p = port_of(port);
    if (!p) return std::nullopt;
    a.port = *p;
  } else {
    if (!default_port) return std::nullopt;
    a.port = *default_port;
  }
  auto normalized = normalize_host(host);
  if (!normalized) return std::nullopt;
  a.host = std::move(*normalized);
  return a;
}

HttpHead refused(int status, std::string_view reason, std::string_view text) {
  HttpHead h;
  h.state = ParseState::kRefused;
  h.answer = http_answer(status, reason, text);
  return h;
}

bool is_hop_header(std::string_view name) {
  return text::equals_ignore_ascii_case(name, "proxy-connection") ||
         text::equals_ignore_ascii_case(name, "proxy-authorization") ||
         text::equals_ignore_ascii_case(name, "connection") ||
         text::equals_ignore_ascii_case(name, "keep-alive");
}

}  // namespace

std::string http_answer(int status, std::string_view reason, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      status, reason, text.size() + 1, text);
}

HttpHead parse_http_head(std::string_view input) {
  size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (input.size() >= kMaxHttpHead)
      return refused(431, "Request Header Fields Too Large",
                     "the request's head is larger than the proxy takes");
    return {};
  }
  if (end + 4 > kMaxHttpHead)
    return refused(431, "Request Header Fields Too Large",
                   "the request's head is larger than the proxy takes");
  std::string_view head = input.substr(0, end + 2);  // each line ends with \r\n
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refused(400, "Bad Request", "the proxy could not read the request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !version.starts_with("HTTP/1."))
    return refused(400, "Bad Request", "the proxy could not read the request line");

  HttpHead h;
  h.consumed = end + 4;
  if (method == "CONNECT") {
    auto authority = parse_authority(target, std::nullopt);
    if (!authority) return refused(400, "Bad Request", "CONNECT needs a host name and a port");
    h.state = ParseState::kDone;
    h.tunnel = true;
    h.host = std::move(authority->host);
    h.port = authority->port;
    return h;
  }
  if (target.size() < 7 || !text::equals_ignore_ascii_case(target.substr(0, 7), "http://")) {
    if (target.size() >= 8 && text::equals_ignore_ascii_case(target.substr(0, 8), "https://"))
      return refused(400, "Bad Request", "https goes through CONNECT");
    return refused(400, "Bad Request",
                   "the proxy takes CONNECT, or a plain http request by its absolute URL");
  }
  std::string_view rest = target.substr(7);
  size_t path_at = rest.find_first_of("/?#");
  std::string_view authority_text = rest.substr(0, path_at);
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() == '#') path = "/";
  if (path.front() == '?') path.insert(path.begin(), '/');
  if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  auto authority = parse_authority(authority_text, uint16_t{80});
  if (!authority) return refused(400, "Bad Request", "the request's URL names no usable host");

  std::string forward = fmt::format("{} {} {}\r\n", method, path, version);
  bool has_host = false;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t')
      return refused(400, "Bad Request", "the proxy could not read a header of the request");
    std::string_view name = field.substr(0, colon);
    if (is_hop_header(name)) continue;
    if (text::equals_ignore_ascii_case(trim(name), "host")) has_host = true;
    forward.append(field);
    forward.append("\r\n");
  }
  if (!has_host) {
    bool v6 = authority->host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + authority->host + "]" : authority->host;
    forward += authority->port == 80 ? fmt::format("Host: {}\r\n", host)
                                     : fmt::format("Host: {}:{}\r\n", host, authority->port);
  }
  forward += "Connection: close\r\n\r\n";
  h.state = ParseState::kDone;
  h.host = std::move(authority->host);
  h.port = authority->port;
  h.forward = std::move(forward);
  return h;
}

std::string socks_reply(uint8_t code) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x01', '\0', '\0', '\0', '\0', '\0',
                     '\0'};
}

SocksStep parse_socks_greeting(std::string_view in) {
  SocksStep s;
  if (in.size() < 2) return s;
  auto count = static_cast<uint8_t>(in[1]);
  if (in[0] != '\x05' || count == 0) {
    s.state = ParseState::kRefused;
    s.answer = std::string{'\x05', '\xff'};
    return s;
  }
  if (in.size() < 2u + count) return s;
  s.consumed = 2u + count;
  for (size_t i = 0; i < count; ++i) {
    if (in[2 + i] == '\x00') {
      s.state = ParseState::kDone;
      s.answer = std::string{'\x05', '\x00'};
      return s;
    }
  }
  s.state = ParseState::kRefused;
  s.answer = std::string{'\x05', '\xff'};
  return s;
}

SocksStep parse_socks_request(std::string_view in) {
  SocksStep s;
  auto refuse = [&s](uint8_t code) {
    s.state = ParseState::kRefused;
    s.answer = socks_reply(code);
    return s;
  };
  if (in.size() < 4) return s;
  if (in[0] != '\x05' || in[2] != '\x00') return refuse(kSocksFailure);
  if (in[1] != '\x01') return refuse(kSocksBadCommand);
  size_t addr_len = 0;
  size_t addr_at = 4;
  switch (static_cast<uint8_t>(in[3])) {
    case 0x01:
      addr_len = 4;
      break;
    case 0x04:
      addr_len = 16;
      break;
    case 0x03:
      if (in.size() < 5) return s;
      addr_len = static_cast<uint8_t>(in[4]);
      addr_at = 5;
      if (addr_len == 0) return refuse(kSocksFailure);
      break;
    default:
      return refuse(kSocksBadAddressType);
  }
  if (in.size() < addr_at + addr_len + 2) return s;
  std::string host;
  if (in[3] == '\x03') {
    auto normalized = normalize_host(in.substr(addr_at, addr_len));
    if (!normalized) return refuse(kSocksHostUnreachable);
    host = std::move(*normalized);
  } else {
    // Written out and read back, so that an address is in one form however it came (an
    // IPv4-mapped IPv6 one as its IPv4).
    char out[INET6_ADDRSTRLEN];
    inet_ntop(addr_len == 4 ? AF_INET : AF_INET6, in.data() + addr_at, out, sizeof out);
    auto normalized = normalize_host(out);
    if (!normalized) return refuse(kSocksHostUnreachable);
    host = std::move(*normalized);
  }
  uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(in[addr_at + addr_len]) << 8) |
                                        static_cast<uint8_t>(in[addr_at + addr_len + 1]));
  if (port == 0) return refuse(kSocksFailure);
  s.state = ParseState::kDone;
  s.consumed = addr_at + addr_len + 2;
  s.host = std::move(host);
  s.port = port;
  return s;
}

}  // namespace egress
