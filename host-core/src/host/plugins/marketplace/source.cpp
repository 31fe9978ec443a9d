#include "plugins/marketplace/source.h"

#include <cstdlib>

#include "plugins/marketplace/endpoints.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::marketplace {

MarketEndpoints MarketEndpoints::deployed() {
  return {std::string(kOfficialCatalogUrl), std::string(kGithubCatalogUrl),
          std::string(kMirrorCatalogUrl)};
}

std::optional<std::string> market_source_env_override() {
  const char* value = std::getenv(kMarketUrlVariable);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string channel_catalog_url(MarketChannel channel, const std::optional<std::string>& custom_url,
                                const MarketEndpoints& endpoints) {
  switch (channel) {
    case MarketChannel::Github: return endpoints.github;
    case MarketChannel::Mirror: return endpoints.mirror;
    case MarketChannel::Custom:
      if (custom_url) return *custom_url;
      return endpoints.official;
    case MarketChannel::Official: break;
  }
  return endpoints.official;
}

}  // namespace plugins::marketplace
