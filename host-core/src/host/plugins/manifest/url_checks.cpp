#include "plugins/manifest/url_checks.h"

#include "text/case.h"
#include "text/whitespace.h"

namespace plugins::validation {

namespace {

enum class UrlFault { kScheme, kMissingHost, kCredentials, kMalformedHost };

struct UrlHost {
  std::string host;
  bool plain_http = false;
};

std::expected<UrlHost, UrlFault> read_url_host(std::string_view url) {
  const std::string copy = text::to_lower_ascii(text::trim(url));
  std::string_view rest = copy;
  bool plain_http = false;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    plain_http = true;
  } else {
    return std::unexpected(UrlFault::kScheme);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(UrlFault::kMissingHost);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(UrlFault::kCredentials);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(UrlFault::kMalformedHost);
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::unexpected(UrlFault::kMissingHost);
  return UrlHost{std::string(host), plain_http};
}

bool is_loopback_name(std::string_view host) {
  return host == "::1" || host == "0:0:0:0:0:0:0:1" || host == "localhost" ||
         host.starts_with("127.");
}

bool is_trusted(std::string_view host, std::span<const std::string> trusted_hosts) {
  for (const std::string& entry : trusted_hosts) {
    const std::string trusted = text::to_lower_ascii(entry);
    if (trusted.empty()) continue;
    if (host == trusted) return true;
    if (host.size() > trusted.size() && host.ends_with(trusted) &&
        host[host.size() - trusted.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::unexpected<Error> untrusted(std::string description) {
  return fail("PLUGIN_MARKET_UNTRUSTED_HOST", description);
}

}  // namespace

Result<PackageUrlHost> package_url_host(std::string_view url) {
  auto read = read_url_host(url);
  if (read) return PackageUrlHost{std::move(read->host), read->plain_http};
  switch (read.error()) {
    case UrlFault::kScheme:
      return untrusted("package url must use https");
    case UrlFault::kMissingHost:
      return untrusted("package url is missing a host");
    case UrlFault::kCredentials:
      return untrusted("package url must not embed credentials");
    case UrlFault::kMalformedHost:
      break;
  }
  return untrusted("package url host is malformed");
}

Status package_host_allowed(std::string_view package_url, std::string_view catalog_source_url,
                            std::span<const std::string> trusted_hosts) {
  auto package = package_url_host(package_url);
  if (!package) return std::unexpected(std::move(package.error()));
  if (package->plain_http && !is_loopback_name(package->host)) {
    return untrusted(package->host + " must be reached over https");
  }
  if (is_trusted(package->host, trusted_hosts)) return {};
  if (auto source = read_url_host(catalog_source_url); source && source->host == package->host) {
    return {};
  }
  return untrusted(package->host + " is not an allowed package host");
}

Status validate_mcp_url(std::string_view server_id, std::string_view url) {
  auto read = read_url_host(url);
  if (read) return {};
  const std::string prefix = "mcp server " + std::string(server_id) + " url ";
  switch (read.error()) {
    case UrlFault::kScheme:
      return fail("PLUGIN_INVALID", prefix + "must use http or https");
    case UrlFault::kMissingHost:
      return fail("PLUGIN_INVALID", prefix + "is missing a host");
    case UrlFault::kCredentials:
      return fail("PLUGIN_INVALID", prefix + "must not embed credentials");
    case UrlFault::kMalformedHost:
      break;
  }
  return fail("PLUGIN_INVALID", prefix + "host is malformed");
}

}  // namespace plugins::validation
