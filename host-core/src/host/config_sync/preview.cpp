#include "config_sync/preview.h"

#include <map>

namespace config_sync::domains {

PreviewCounts preview(const RevisionManifest& manifest, const CategorySelection& selection) {
  PreviewCounts out;
  std::map<std::string, CategoryPreview, std::less<>> by_domain;
  for (const auto& e : manifest.entities) {
    auto it = by_domain.find(e.domain);
    if (it == by_domain.end()) {
      it = by_domain.emplace(e.domain, CategoryPreview{.category = e.domain}).first;
    }
    CategoryPreview& c = it->second;
    if (selection.is_selected(e.domain)) {
      ++out.supported;
      ++c.supported;
    } else {
      ++out.excluded;
      ++c.excluded;
    }
    if (e.secret_bearing) {
      ++out.secret_bearing;
      ++c.secret_bearing;
    }
    if (e.mapping_required) {
      ++out.mapping_required;
      ++c.mapping_required;
    }
    if (e.requires_approval) ++out.pending_activation;
  }
  out.categories.reserve(by_domain.size());
  for (auto& [name, c] : by_domain) out.categories.push_back(std::move(c));
  return out;
}

json::Value to_value(const CategoryPreview& c) {
  return json::Value{{"category", c.category},
                     {"supported", c.supported},
                     {"excluded", c.excluded},
                     {"secretBearing", c.secret_bearing},
                     {"mappingRequired", c.mapping_required}};
}

json::Value to_value(const PreviewCounts& p) {
  json::Value categories = json::Value::array();
  for (const auto& c : p.categories) categories.push_back(to_value(c));
  return json::Value{{"supported", p.supported},
                     {"excluded", p.excluded},
                     {"secretBearing", p.secret_bearing},
                     {"mappingRequired", p.mapping_required},
                     {"pendingActivation", p.pending_activation},
                     {"conflicts", p.conflicts},
                     {"categories", std::move(categories)}};
}

}  // namespace config_sync::domains
