#include "plugins/marketplace.h"

#include <nlohmann/json.hpp>

#include "text/case.h"
#include "text/whitespace.h"

namespace plugins::marketplace {

MarketChannelChoice market_channel_from_settings(const std::optional<nlohmann::json>& settings) {
  MarketChannelChoice out;
  if (!settings || !settings->is_object()) return out;
  if (auto it = settings->find("pluginMarketSource"); it != settings->end() && it->is_string()) {
    std::string_view source = text::trim(it->get_ref<const std::string&>());
    if (source == "github") out.channel = MarketChannel::Github;
    else if (source == "mirror") out.channel = MarketChannel::Mirror;
    else if (source == "custom") out.channel = MarketChannel::Custom;
  }
  if (auto it = settings->find("pluginMarketCustomUrl"); it != settings->end() && it->is_string()) {
    std::string_view url = text::trim(it->get_ref<const std::string&>());
    if (!url.empty()) out.custom_url = std::string(url);
  }
  return out;
}

std::vector<std::string> trusted_package_hosts_from_settings(
    const std::optional<nlohmann::json>& settings) {
  std::vector<std::string> hosts;
  if (!settings || !settings->is_object()) return hosts;
  auto it = settings->find("pluginMarketTrustedHosts");
  if (it == settings->end() || !it->is_array()) return hosts;
  for (const nlohmann::json& entry : *it) {
    if (!entry.is_string()) continue;
    std::string host = text::to_lower_ascii(text::trim(entry.get_ref<const std::string&>()));
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

const char* to_string(MarketChannel channel) {
  switch (channel) {
    case MarketChannel::Github: return "github";
    case MarketChannel::Mirror: return "mirror";
    case MarketChannel::Custom: return "custom";
    case MarketChannel::Official: break;
  }
  return "official";
}

}  // namespace plugins::marketplace
