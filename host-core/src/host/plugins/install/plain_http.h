// The built-in HTTP/1.1 client for plain "http://" downloads, used when curl cannot be started
// or fails on such a URL.
//
// It is deliberately minimal: one GET with "Connection: close", the response read until the
// server closes, and everything after the first blank line (CR LF CR LF) returned as the body.
// No status line or header is read, so the body comes back whatever the status, redirects are
// not followed, and a chunked body keeps its chunk framing: the callers' own checks (the
// catalogue must parse, a package must match its digest) refuse what is not what they asked
// for. No proxy is used.
//
// URL: after "http://", the authority runs to the first '/'; the request path is '/' and
// whatever follows. The host is the authority up to its first ':'; the port is the text up to
// the next ':' or the end as an unsigned 16-bit decimal (one leading '+' allowed), else 80.
// IPv6 literals are not supported. The Host header carries the host alone.
//
// Limits: connecting, each write and each read give up after 15 seconds without progress
// (ETIMEDOUT); the whole request, from the start of the connect to the end of the response,
// gives up after kPlainHttpTimeLimit, the total limit curl gets, so that a server that drips
// bytes cannot hold the caller (and the state lock it holds) for longer than a curl download
// could ("PLUGIN_NETWORK: download timed out for <url>: operation timed out after <ms>
// milliseconds with <n> bytes received", n counting the body); reading stops as soon as the
// body passes 52,428,800 bytes ("PLUGIN_INVALID: package exceeds 50MB limit"). A URL holding a
// control character or a blank is refused before anything is sent ("PLUGIN_NETWORK: unsupported
// marketplace url: <url>"), since it would end the request line early and let the catalogue write
// request headers of its own.
//
// Waits go through the runtime kit, so a cancelled request or a passed deadline throws
// runtime::Cancelled; the observer's cancellation is not consulted. Host names are resolved
// with getaddrinfo, which blocks.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace plugins::install {

struct PlainHttpTarget {
  std::string host;
  uint16_t port = 80;
  std::string path;  // begins with '/'
  bool operator==(const PlainHttpTarget&) const = default;
};

inline constexpr std::chrono::milliseconds kPlainHttpTimeLimit{30'000};

// Tests only (the testing host): replaces kPlainHttpTimeLimit for the rest of the process, so
// that the total limit can be reached in a test that lasts a second.
void set_plain_http_time_limit_for_tests(std::chrono::milliseconds limit);

// Splits a URL that begins with "http://" (the caller checks the prefix).
PlainHttpTarget parse_plain_http_url(std::string_view url);

// GETs the URL and returns the body. Errors: "connect <host>:<port>" with the OS error as its
// cause, the bare OS error of a failed send or read, "PLUGIN_NETWORK: invalid HTTP response"
// when no blank line ends the head, the time-out and size limit errors, or the refusal above.
Result<std::string> plain_http_get(std::string_view url);

}  // namespace plugins::install
