// Preview counts: what a synchronisation would carry, shown to the user before it runs.
//
// The counts appear only inside the engine's public state, a generic JSON object, so
// `to_value` builds generic values (keys in ascending byte order on the wire).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/records.h"
#include "json/writer.h"

namespace config_sync::domains {

struct CategoryPreview {
  std::string category;  // the domain name
  uint64_t supported = 0;
  uint64_t excluded = 0;
  uint64_t secret_bearing = 0;
  uint64_t mapping_required = 0;

  friend bool operator==(const CategoryPreview&, const CategoryPreview&) = default;
};

struct PreviewCounts {
  uint64_t supported = 0;
  uint64_t excluded = 0;
  uint64_t secret_bearing = 0;
  uint64_t mapping_required = 0;
  uint64_t pending_activation = 0;  // entities that wait for approval; no per-category count
  uint64_t conflicts = 0;           // always 0 here; the engine fills it from its pending bundle
  std::vector<CategoryPreview> categories;  // only domains with entities, ascending by name

  friend bool operator==(const PreviewCounts&, const PreviewCounts&) = default;
};

// One pass over the manifest's entities, tombstones included. An entity counts as supported
// when its domain is selected (see CategorySelection), else as excluded; secret-bearing and
// mapping-required entities are counted whether selected or not.
PreviewCounts preview(const RevisionManifest& manifest, const CategorySelection& selection);

json::Value to_value(const CategoryPreview& c);
json::Value to_value(const PreviewCounts& p);

}  // namespace config_sync::domains
