// The plug-in market channel chosen by the application settings.
#pragma once

#include <optional>
#include <string>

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

const char* to_string(MarketChannel channel);

}  // namespace plugins::marketplace
