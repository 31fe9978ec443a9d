// The plug-in market channel chosen by the application settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace plugins::marketplace {

enum class MarketChannel { Official, Github, Mirror, Custom };

struct MarketChannelChoice {
  MarketChannel channel = MarketChannel::Official;
  std::optional<std::string> custom_url;  // trimmed, non-empty
};

// `pluginMarketSource` (trimmed) "github", "mirror" or "custom" selects that channel, anything
// else the official plug-in centre; `pluginMarketCustomUrl` (trimmed, non-empty) is the custom
// catalogue address. Never fails.
MarketChannelChoice market_channel_from_settings(const std::optional<nlohmann::json>& settings);

// `pluginMarketTrustedHosts`: the hosts (and their subdomains) that packages may be fetched
// from whatever the catalogue in use (plugins/manifest/url_checks.h, package_host_allowed).
// An array of texts, each trimmed and ASCII lower-cased; empty texts and other values are
// dropped. Absent or not an array: none, so by default a package must come from the catalogue
// source's own host. Never fails.
std::vector<std::string> trusted_package_hosts_from_settings(
    const std::optional<nlohmann::json>& settings);

const char* to_string(MarketChannel channel);

}  // namespace plugins::marketplace
