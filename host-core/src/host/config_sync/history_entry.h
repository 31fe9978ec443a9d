// One revision of the configuration-sync history as the desktop sees it, and the summary that
// turns stored revision manifests into such entries.
//
// The engine decides which revisions are current (the one shared head's revision, or the
// revisions that the per-device heads of an append-only remote name) and orders the list; the
// summary keeps the order of the manifests it is given. Entries go out inside a method result,
// a generic JSON object, so `to_value` builds a generic value.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config_sync/records.h"
#include "json/writer.h"

namespace config_sync::engine {

struct PublicHistoryEntry {
  std::string revision_id;
  std::string created_at;
  std::vector<std::string> parent_revision_ids;
  uint64_t entity_count = 0;
  uint64_t resource_count = 0;
  bool current = false;

  friend bool operator==(const PublicHistoryEntry&, const PublicHistoryEntry&) = default;
};

json::Value to_value(const PublicHistoryEntry& e);

}  // namespace config_sync::engine

namespace config_sync::domains {

// One entry per manifest, in the same order; `current` is true for the revision ids in
// `current_revision_ids`.
std::vector<engine::PublicHistoryEntry> history_summary(
    const std::vector<RevisionManifest>& manifests,
    const std::set<std::string, std::less<>>& current_revision_ids);

}  // namespace config_sync::domains
