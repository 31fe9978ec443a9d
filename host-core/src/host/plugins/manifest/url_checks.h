// Checks on the text of URLs that plug-ins bring: where a package may be downloaded from, and
// the address of a remote MCP server a manifest declares.
//
// All three read a URL the same way, on a trimmed copy with A-Z turned to a-z (so the scheme
// matches in any case and the host comes out in lower case):
//   1. the copy must begin with "https://" or "http://";
//   2. the authority is what follows, up to the first '/', '?' or '#';
//   3. an empty authority has no host; an authority holding '@' embeds credentials (an '@'
//      in the path or query is not looked at);
//   4. "[...]" gives the host between the brackets (no ']' is malformed, nothing between them
//      is no host; what follows the ']' is not examined); otherwise the host is the authority
//      up to the first ':' (an empty host is no host). The port is never examined.
// Nothing is resolved and no connection is made; the caller's text is never changed.
//
// Package URL errors carry "PLUGIN_MARKET_UNTRUSTED_HOST" and name the host, never the URL (a
// URL can carry tokens in its path or query). MCP URL errors carry "PLUGIN_INVALID" and the
// server id.
//
// Pure; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace plugins::validation {

struct PackageUrlHost {
  std::string host;         // lower case, without brackets
  bool plain_http = false;  // the URL used the http scheme
  bool operator==(const PackageUrlHost&) const = default;
};

// The host of a package URL. Errors ("PLUGIN_MARKET_UNTRUSTED_HOST: " and):
//   "package url must use https"            another scheme, or none
//   "package url is missing a host"         empty authority, "[]", or an empty host
//   "package url must not embed credentials"
//   "package url host is malformed"         '[' without ']'
Result<PackageUrlHost> package_url_host(std::string_view url);

// Whether a package URL may be fetched while the catalogue at `catalog_source_url` is in use:
//   1. the package URL must read (package_url_host's error otherwise);
//   2. over plain http the host must be a loopback name ("::1", "0:0:0:0:0:0:0:1",
//      "localhost", or any host beginning "127."), else "<host> must be reached over https";
//      a loopback host must still pass 3 or 4;
//   3. the host is allowed when it equals one of `trusted_hosts` (compared in lower case) or
//      ends with '.' followed by one (a subdomain);
//   4. otherwise it is allowed when the catalogue source URL reads and its host is the same
//      (the source's own scheme does not matter; an unreadable source simply does not match);
//   5. otherwise "<host> is not an allowed package host".
// `trusted_hosts` comes from the application settings (plugins/marketplace.h); empty entries
// never match.
Status package_host_allowed(std::string_view package_url, std::string_view catalog_source_url,
                            std::span<const std::string> trusted_hosts);

// The URL of a remote MCP server declared by a plug-in; plain http is accepted for any host.
// Errors ("PLUGIN_INVALID: mcp server <id> " and): "url must use http or https",
// "url is missing a host", "url must not embed credentials", "url host is malformed".
Status validate_mcp_url(std::string_view server_id, std::string_view url);

}  // namespace plugins::validation
