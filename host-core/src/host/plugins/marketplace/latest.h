// Choosing among a catalogue entry's versions.
#pragma once

#include <optional>
#include <string>

#include "plugins/model/catalog.h"

namespace plugins::marketplace {

// The greatest version that is not withdrawn (plugins/versions.h order); of two that compare
// equal the later one in the list wins. Null when every version is withdrawn or there is none.
const model::MarketVersion* latest_live_version(const model::MarketCatalogEntry& entry);

// The search text of an entry's display texts: for every locale in key order its `name` and
// then its `description` where present, joined with single blanks; "" without a map.
std::string localized_search_haystack(const std::optional<model::PluginDisplayI18nMap>& i18n);

}  // namespace plugins::marketplace
