// URLs of the WebDAV transport: an owner of a parsed URL, the endpoint and directory rules, and
// reference resolution.
//
// The endpoint a user stores is checked and normalised once, when a transport is made:
//   - scheme "https", or "http" only under the relaxed network policy and only to a local or
//     private host (is_local_host);
//   - no user name or password part (credentials travel only as Basic authentication);
//   - no query or fragment; the path ends in exactly one "/", so relative references resolve
//     below it.
// The remote directory is a few plain segments (letters, digits, blank, '-', '.', '_'), never
// "." or "..", so no object path can climb out of it.
//
// Thread safety: a Url is a plain value (one thread at a time); the functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace config_sync::transport {

// An absolute URL parsed by the HTTP client's URL parser. Schemes come out in lower case, host
// names as written (IPv6 literals in brackets), paths with their percent escapes as written.
class Url {
 public:
  // Parses an absolute URL; the error carries the parser's message.
  static Result<Url> parse(std::string_view text);
  Url() = default;  // empty: every part absent

  Url(const Url& o);
  Url& operator=(const Url& o);
  Url(Url&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Url& operator=(Url&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Url();

  // The URL that `reference` names when read relative to this one (standard reference
  // resolution; blanks are percent-encoded on the way).
  Result<Url> resolve(std::string_view reference) const;

  std::string text() const;
  std::string scheme() const;
  std::optional<std::string> host() const;
  // The explicit port, else the scheme's default (80, 443); nullopt for an unknown scheme.
  std::optional<uint16_t> port() const;
  std::string path() const;
  bool has_userinfo() const;
  bool has_query_or_fragment() const;

  void set_path(std::string_view path);
  void clear_query_and_fragment();

 private:
  explicit Url(void* handle) : h_(handle) {}
  void* h_ = nullptr;  // CURLU*
};

// The local-host rule for plain HTTP: localhost, *.local, 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, fc00::/7, ::1, fe80::/10. `host` as the URL parser gives it.
bool is_local_host(std::string_view host);

// Checks and normalises a stored endpoint (see the file comment). Failure texts:
//   context "parse WebDAV endpoint" (over the parser's message),
//   "CONFIG_SYNC_INVALID: WebDAV endpoint must use HTTPS",
//   "CONFIG_SYNC_INVALID: HTTP requires the relaxed network policy",
//   "CONFIG_SYNC_INVALID: endpoint must not contain userinfo",
//   "CONFIG_SYNC_INVALID: HTTP is limited to localhost, .local, or private LAN addresses".
Result<Url> normalize_endpoint(std::string_view endpoint, bool allow_insecure_http);

// The directory's segments joined by "/" without leading or trailing "/" ("" for none), or
// "CONFIG_SYNC_INVALID: remote directory contains an unsafe path segment" / "... an
// unsupported character" (segments of at most 128 bytes).
Result<std::string> normalize_directory(std::string_view directory);

// A URL path without its trailing "/" characters (all of them).
std::string strip_trailing_slashes(std::string path);

}  // namespace config_sync::transport
