#include "plugins/manifest/url_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugins/marketplace.h"

namespace {

namespace v = plugins::validation;
using Hosts = std::vector<std::string>;

const std::string kUntrusted = "PLUGIN_MARKET_UNTRUSTED_HOST: ";

TEST(PackageUrlHost, Table) {
  struct Case {
    std::string url;
    std::string host;  // empty: refused with `error`
    bool plain_http = false;
    std::string error = "";
  };
  const std::string https = kUntrusted + "package url must use https";
  const std::string no_host = kUntrusted + "package url is missing a host";
  const std::string credentials = kUntrusted + "package url must not embed credentials";
  const std::string malformed = kUntrusted + "package url host is malformed";
  const std::vector<Case> cases = {
      {"HTTPS://Packages.EXAMPLE.com/P.tarnplug", "packages.example.com", false},
      {" \thttp://Example.test:8080/p?q#f\n", "example.test", true},
      {"https://example.com", "example.com", false},
      {"https://example.com?x=1", "example.com", false},
      {"https://example.com#top", "example.com", false},
      {"https://example.com:notaport/p", "example.com", false},
      {"https://example.com/p@q?a=b@c", "example.com", false},  // '@' after the authority
      {"https://[::1]:8443/p", "::1", false},
      {"http://[::1]/p", "::1", true},
      {"https://[::1]junk/p", "::1", false},  // nothing after ']' is examined
      {"https://[::1", "", false, malformed},
      {"https://[::1/p]", "", false, malformed},  // the authority ends at the '/'
      {"https://[]/p", "", false, no_host},
      {"https:///p", "", false, no_host},
      {"https://", "", false, no_host},
      {"https://?q", "", false, no_host},
      {"https://:80/p", "", false, no_host},
      {"https://user:secret@example.com/p", "", false, credentials},
      {"https://@example.com", "", false, credentials},
      {"ftp://example.com/p", "", false, https},
      {"file:///tmp/p", "", false, https},
      {"https:/example.com/p", "", false, https},
      {"example.com/p", "", false, https},
      {"", "", false, https},
      {"   ", "", false, https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = v::package_url_host(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(r.has_value()) << r->host;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, (v::PackageUrlHost{c.host, c.plain_http}));
    }
  }
}

TEST(PackageHostAllowed, Table) {
  struct Case {
    std::string package, source;
    Hosts trusted;
    std::string error;  // empty: allowed
  };
  const Hosts trusted = {"Trusted.Example"};
  const std::string catalog = "https://catalog.test/catalog.json";
  const std::vector<Case> cases = {
      // Trusted hosts, exactly or as a dot-separated suffix, whatever the catalogue.
      {"https://trusted.example/p.tarnplug", catalog, trusted, ""},
      {"HTTPS://CDN.Trusted.Example/p", catalog, trusted, ""},
      {"https://a.b.trusted.example:443/p", catalog, trusted, ""},
      {"https://eviltrusted.example/p", catalog, trusted,
       kUntrusted + "eviltrusted.example is not an allowed package host"},
      {"https://trusted.example.evil.test/p", catalog, trusted,
       kUntrusted + "trusted.example.evil.test is not an allowed package host"},
      {"https://trusted.example/p",
       catalog,
       {},
       kUntrusted + "trusted.example is not an allowed package host"},
      {"https://a.test/p",
       catalog,
       {"", " "},
       kUntrusted + "a.test is not an allowed package host"},
      // Otherwise the catalogue's own host, exactly; its scheme does not matter.
      {"https://catalog.test/p", catalog, {}, ""},
      {"https://Catalog.Test:8443/p", "HTTP://catalog.TEST/c.json", {}, ""},
      {"https://cdn.catalog.test/p",
       catalog,
       {},
       kUntrusted + "cdn.catalog.test is not an allowed package host"},
      {"https://catalog.test/p",
       "ftp://catalog.test/c.json",
       {},
       kUntrusted + "catalog.test is not an allowed package host"},
      {"https://catalog.test/p",
       "",
       {},
       kUntrusted + "catalog.test is not an allowed package host"},
      {"https://catalog.test/p",
       "https://me@catalog.test/c.json",
       {},
       kUntrusted + "catalog.test is not an allowed package host"},
      // Plain http only to loopback names, which must still match.
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/catalog.json", {}, ""},
      {"http://127.0.0.1:8080/p",
       catalog,
       {},
       kUntrusted + "127.0.0.1 is not an allowed package host"},
      {"http://localhost/p", "http://localhost:9000/c.json", {}, ""},
      {"http://[::1]/p", "https://[::1]:8443/c.json", {}, ""},
      {"http://[0:0:0:0:0:0:0:1]/p", "http://[0:0:0:0:0:0:0:1]/c", {}, ""},
      {"http://localhost./p",
       "http://localhost./c.json",
       {},
       kUntrusted + "localhost. must be reached over https"},
      {"http://catalog.test/p",
       "http://catalog.test/c.json",
       {},
       kUntrusted + "catalog.test must be reached over https"},
      {"http://trusted.example/p", catalog, trusted,
       kUntrusted + "trusted.example must be reached over https"},
      // Errors of the package URL itself name no URL.
      {"ftp://catalog.test/p", catalog, trusted, kUntrusted + "package url must use https"},
      {"https://user:token@catalog.test/p", catalog, trusted,
       kUntrusted + "package url must not embed credentials"},
      {"https://[::1/p", catalog, trusted, kUntrusted + "package url host is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package + " from " + c.source);
    const auto s = v::package_host_allowed(c.package, c.source, c.trusted);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(ValidateMcpUrl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:3000/mcp", ""},
      {"http://mcp.example.com/x", ""},  // plain http is fine for any host
      {" HTTPS://MCP.Example.com ", ""},
      {"https://[::1]:9/mcp", ""},
      {"http://user:pw@localhost:3000/mcp", "url must not embed credentials"},
      {"ws://mcp.example.com", "url must use http or https"},
      {"mcp.example.com", "url must use http or https"},
      {"", "url must use http or https"},
      {"https://", "url is missing a host"},
      {"https://:3000/mcp", "url is missing a host"},
      {"https://[]:3000", "url is missing a host"},
      {"https://[::1", "url host is malformed"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    const auto s = v::validate_mcp_url("srv", url);
    if (error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, "PLUGIN_INVALID: mcp server srv " + error);
    }
  }
}

TEST(TrustedPackageHosts, FromSettings) {
  using plugins::marketplace::trusted_package_hosts_from_settings;
  EXPECT_TRUE(trusted_package_hosts_from_settings(std::nullopt).empty());
  EXPECT_TRUE(trusted_package_hosts_from_settings(nlohmann::json::object()).empty());
  EXPECT_TRUE(
      trusted_package_hosts_from_settings(nlohmann::json{{"pluginMarketTrustedHosts", "a.example"}})
          .empty());
  EXPECT_EQ(trusted_package_hosts_from_settings(nlohmann::json::parse(
                R"({"pluginMarketTrustedHosts":[" Pkg.Example ", 5, "", "  ", "b.test"]})")),
            (Hosts{"pkg.example", "b.test"}));
}

}  // namespace
