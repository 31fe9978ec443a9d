// The HTTP client of the WebDAV transport: libcurl, driven through the runtime kit.
//
// Each request runs on a libcurl easy handle inside a multi handle of its own; the sockets and
// the timer that libcurl asks for are waited on with runtime::wait_fds, so a request gives up at
// once (runtime::Cancelled) when its request context is cancelled or its budget runs out. The
// client sets no time-out of its own: a request ends with the answer, with a failure the
// platform reports (TCP keep-alive is on, so a peer that vanished ends as a failure too), or
// when its caller stops waiting.
//
// What the client allows: the schemes http and https only, HTTP Basic authentication only (sent
// with every request, never after a challenge), no redirects followed, no .netrc, no cookies, no
// "Expect: 100-continue", no content encoding. The usual proxy environment variables are
// honoured. The password goes only into the Authorization header: it never reaches a log or an
// error text.
//
// Connections: a client keeps a small pool of idle channels (easy + multi handle with their open
// connections); a request takes one and gives it back when its response is dropped, so requests
// one after another reuse one connection, and requests at the same time each get a channel.
// A request body is never sent twice: when a reused connection dies after part of the body went
// out, libcurl would resend the request on a fresh connection, which the server may then see as
// a second write (a conditional PUT answered 412 for its own first copy); the request fails with
// request_error() instead. A request none of whose body went out may still be resent. Bodies up
// to 60 KiB leave together with the request head, in one write (a body of its own would cost
// the server, and any proxy, a second read per request); such a body has gone out as soon as
// any of the request has. Larger bodies follow the head.
//
// Thread safety: HttpClient may be used from several threads at once. A Response belongs to one
// thread at a time and must not outlive the body given to send().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace config_sync::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Channel;
class ChannelPool;

// The answer of a server: status and headers at once; the body is read by read_body or dropped
// with the response. Until then the client holds what arrives of the body, up to 64 KiB; past
// that the transfer waits, paused.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  uint16_t status() const { return status_; }
  // Every value of a header, names matched without regard to case, in arrival order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The first value, or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the server declared (Content-Length), or nullopt when it declared none.
  std::optional<uint64_t> declared_length() const { return declared_length_; }

  // Reads the rest of the body into one buffer. Fails with "CONFIG_SYNC_LIMIT_EXCEEDED: remote
  // object is too large" as soon as more than `limit` bytes arrive (nothing beyond is read), and
  // with request_error() when the transfer breaks. Only once per response. Throws Cancelled.
  Result<std::string> read_body(uint64_t limit);

 private:
  friend class HttpClient;
  Response() = default;

  std::shared_ptr<ChannelPool> pool_;
  std::unique_ptr<Channel> channel_;
  uint16_t status_ = 0;
  Headers headers_;
  std::optional<uint64_t> declared_length_;
};

struct Request {
  std::string_view method;
  std::string url;  // absolute
  const Headers* headers = nullptr;
  std::optional<std::string_view> body{};
  // Basic authentication when `username` is not empty (the password may be empty).
  std::string_view username{};
  std::string_view password{};
  // True when the caller will not read the body: it is drained and thrown away before send()
  // returns, so the connection can be used again (a long one is cut off instead).
  bool discard_body = false;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be initialised.
  static Result<HttpClient> make();

  // Sends the request and waits for the status line and headers (of the final answer; 1xx are
  // skipped). A request that gets no response fails with request_error(). Header names and
  // values must be fit for a header (no CR, LF or other control byte but tab): else fails with
  // "invalid header value" and nothing is sent. Throws Cancelled.
  Result<Response> send(const Request& request) const;

 private:
  std::shared_ptr<ChannelPool> pool_;
};

// True when the value may stand in a header line: no byte below 32 but tab, and no 127.
bool header_value_is_valid(std::string_view value);

}  // namespace config_sync::transport
