// Which catalogue the marketplace reads: the channel's URL, or the environment override.
//
// The three built-in catalogue URLs are deployment constants (marketplace/endpoints.h); the
// manager holds them as MarketEndpoints so a test can point them at its own loopback server.
//
// Pure except for reading the environment; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/marketplace.h"

namespace plugins::marketplace {

inline constexpr const char* kMarketUrlVariable = "QUOR_AGENT_PLUGIN_MARKET_URL";

struct MarketEndpoints {
  std::string official;
  std::string github;
  std::string mirror;

  // The deployment's catalogue URLs.
  static MarketEndpoints deployed();
  bool operator==(const MarketEndpoints&) const = default;
};

// QUOR_AGENT_PLUGIN_MARKET_URL trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> market_source_env_override();

// The catalogue URL of a channel: official, github or mirror from `endpoints`; custom uses the
// custom URL when there is one, else the official URL.
std::string channel_catalog_url(MarketChannel channel, const std::optional<std::string>& custom_url,
                                const MarketEndpoints& endpoints);

}  // namespace plugins::marketplace
