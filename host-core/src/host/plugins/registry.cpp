#include "plugins/registry.h"

#include <strings.h>

#include "text/whitespace.h"

namespace plugins::registry {

PluginManager::PluginManager(std::filesystem::path data_root, marketplace::MarketChannel channel,
                             std::optional<std::string> custom_url)
    : data_root_(std::move(data_root)), channel_(channel), custom_url_(std::move(custom_url)) {}

void PluginManager::set_market_channel(marketplace::MarketChannel channel,
                                       std::optional<std::string> url) {
  channel_ = channel;
  custom_url_ = std::move(url);
}

void PluginManager::set_locale(std::string_view locale) {
  std::string_view trimmed = text::trim(locale);
  if (trimmed.empty()) return;
  if (trimmed.size() == 4 && ::strncasecmp(trimmed.data(), "auto", 4) == 0) return;
  if (trimmed == locale_) return;
  locale_ = std::string(trimmed);
}

}  // namespace plugins::registry
