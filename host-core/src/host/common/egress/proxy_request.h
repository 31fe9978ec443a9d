// What a client of the sandbox's proxy asks for, read from the first bytes it sends: an HTTP
// CONNECT ("CONNECT host:port HTTP/1.1"), a plain HTTP request by absolute URL ("GET
// http://host[:port]/path HTTP/1.1"), or SOCKS5 (greeting, then CONNECT by name or address).
// Only the host and port the client named count; nothing here resolves a name.
//
// Each parser takes the bytes received so far and says whether it needs more, has what it
// needs (and how many bytes that took), or refuses (with the answer to send before closing).
// They never read beyond what they are given, whatever a length byte says.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace egress {

// The most an HTTP request head may take, request line and headers; a longer one is answered
// 431 and its connection closed.
inline constexpr size_t kMaxHttpHead = 16 * 1024;

enum class ParseState { kNeedMore, kDone, kRefused };

struct HttpHead {
  ParseState state = ParseState::kNeedMore;
  bool tunnel = false;  // CONNECT: after the answer, bytes pass both ways unchanged
  std::string host;     // normalised (host_pattern.h)
  uint16_t port = 0;
  std::string forward;  // plain HTTP: the head to send the server (origin-form target,
                        // no proxy headers, "Connection: close")
  size_t consumed = 0;  // bytes of the input the head took
  std::string answer;   // kRefused: the whole HTTP answer to send
};

HttpHead parse_http_head(std::string_view input);

// An HTTP answer of the proxy itself: status line, plain text body `text` plus a newline,
// "Connection: close".
std::string http_answer(int status, std::string_view reason, std::string_view text);

struct SocksStep {
  ParseState state = ParseState::kNeedMore;
  size_t consumed = 0;
  std::string answer;  // bytes to send: the method choice after a greeting, the failure reply
  std::string host;    // request: normalised host name or address text
  uint16_t port = 0;
};

// The greeting (version 5, method count, methods): done with the answer "no authentication"
// when the client offers it; refused otherwise.
SocksStep parse_socks_greeting(std::string_view input);
// The request after the greeting: only CONNECT, to a domain name (1..255 bytes), an IPv4 or an
// IPv6 address.
SocksStep parse_socks_request(std::string_view input);

// SOCKS5 reply codes.
inline constexpr uint8_t kSocksOk = 0x00;
inline constexpr uint8_t kSocksFailure = 0x01;
inline constexpr uint8_t kSocksNotAllowed = 0x02;
inline constexpr uint8_t kSocksHostUnreachable = 0x04;
inline constexpr uint8_t kSocksRefused = 0x05;
inline constexpr uint8_t kSocksTimedOut = 0x06;
inline constexpr uint8_t kSocksBadCommand = 0x07;
inline constexpr uint8_t kSocksBadAddressType = 0x08;
// A reply with the code and an empty IPv4 bound address.
std::string socks_reply(uint8_t code);

}  // namespace egress
