// The plug-in manager held by the application state.
//
// For now it keeps the market channel and the display locale that the settings choose; the
// registry of installed plug-ins arrives with the plug-in subsystem behind this same class.
// Thread safety: none of its own; reached under the application-state lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/marketplace.h"
#include "plugins/model/summary.h"

namespace plugins::registry {

class PluginManager {
 public:
  PluginManager(std::filesystem::path data_root, marketplace::MarketChannel channel,
                std::optional<std::string> custom_url);

  const std::filesystem::path& data_root() const { return data_root_; }
  marketplace::MarketChannel market_channel() const { return channel_; }
  const std::optional<std::string>& custom_catalog_url() const { return custom_url_; }
  void set_market_channel(marketplace::MarketChannel channel, std::optional<std::string> url);

  // The trimmed text becomes the locale unless it is empty, "auto" in any letter case, or the
  // current locale.
  void set_locale(std::string_view locale);
  const std::string& locale() const { return locale_; }

  // Installed plug-ins (none until plug-ins can be installed).
  std::vector<model::PluginSummary> list() const { return {}; }

 private:
  std::filesystem::path data_root_;
  marketplace::MarketChannel channel_;
  std::optional<std::string> custom_url_;
  std::string locale_;
};

}  // namespace plugins::registry
