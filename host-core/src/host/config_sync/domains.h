// The ten domains of synchronisable configuration, the categories the user selects, and the
// one constructor of portable entities.
//
// Domains, in registry order: "application", "providers", "mcp", "skills", "subagents",
// "instructions", "projects", "plugins", "automation", "memory". Each domain is also a
// category; the eleventh category, "credentials", has no entities and stands for the secret
// values that secret-bearing entities may carry.
//
// The registry entries carry descriptive texts (what is portable, what stays on the device,
// ...) for people reading the code and the public state; no operation depends on them:
// `adapter_for` serves only to tell a known domain (exact, case-sensitive name) from an
// unknown one.
//
// Pure functions over immutable data, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/records.h"

namespace config_sync::domains {

struct DomainAdapter {
  std::string_view name;
  std::vector<std::string_view> portable;
  std::vector<std::string_view> secret_bearing;
  std::vector<std::string_view> stays_on_device;
  std::string_view identity;
  std::vector<std::string_view> dependencies;
  std::string_view merge_unit;
  std::string_view approval;
  std::string_view journal;
};

// The registry, in its fixed order.
const std::vector<DomainAdapter>& domain_registry();

// The entry of the domain named exactly `name`, or nullptr.
const DomainAdapter* adapter_for(std::string_view name);

// Which categories take part in synchronisation. A category the map does not hold counts as
// selected; an empty map selects everything.
class CategorySelection {
 public:
  using Map = std::map<std::string, bool, std::less<>>;

  CategorySelection() = default;
  explicit CategorySelection(Map categories) : categories_(std::move(categories)) {}

  // Every domain selected except "memory"; "credentials" not selected.
  static CategorySelection all_selected();

  bool is_selected(std::string_view category) const;

  // Sets one category (the engine overlays the stored choices and its include settings).
  void set(std::string_view category, bool selected);

  const Map& categories() const { return categories_; }
  bool empty() const { return categories_.empty(); }

  friend bool operator==(const CategorySelection&, const CategorySelection&) = default;

 private:
  Map categories_;
};

// A live entity (`deleted` false) with its digest computed from the other fields. The label
// takes no part in the digest, so renaming an item alone leaves its digest unchanged.
PortableEntity entity(std::string domain, std::string entity_id, std::string label,
                      json::Value payload, bool requires_approval, bool secret_bearing,
                      bool mapping_required, std::vector<std::string> resource_ids);

}  // namespace config_sync::domains
