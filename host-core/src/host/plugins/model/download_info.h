// The facts of the chosen catalogue version that a marketplace install carries from step to
// step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/model/catalog.h"

namespace plugins::model {

struct MarketDownloadInfo {
  std::string id{};
  std::string version{};
  std::string url{};     // as written in the catalogue
  std::string shasum{};  // as written in the catalogue
  uint64_t size_bytes = 0;
  std::optional<std::string> publisher_id{};
  std::optional<std::string> trust{};
  std::optional<MarketProvenance> provenance{};
  // Carried along; the install does not use them.
  std::string published_at{};
  std::vector<std::string> permissions{};
  std::optional<std::string> changelog{};
  std::optional<std::string> signature{};
  std::optional<std::string> signature_alg{};
};

}  // namespace plugins::model
