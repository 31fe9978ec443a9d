#include "config_sync/history_entry.h"

namespace config_sync::engine {

json::Value to_value(const PublicHistoryEntry& e) {
  return json::Value{{"revisionId", e.revision_id},
                     {"createdAt", e.created_at},
                     {"parentRevisionIds", e.parent_revision_ids},
                     {"entityCount", e.entity_count},
                     {"resourceCount", e.resource_count},
                     {"current", e.current}};
}

}  // namespace config_sync::engine

namespace config_sync::domains {

std::vector<engine::PublicHistoryEntry> history_summary(
    const std::vector<RevisionManifest>& manifests,
    const std::set<std::string, std::less<>>& current_revision_ids) {
  std::vector<engine::PublicHistoryEntry> out;
  out.reserve(manifests.size());
  for (const auto& m : manifests) {
    out.push_back({.revision_id = m.revision_id,
                   .created_at = m.created_at,
                   .parent_revision_ids = m.parents,
                   .entity_count = m.entities.size(),
                   .resource_count = m.resource_ids.size(),
                   .current = current_revision_ids.contains(m.revision_id)});
  }
  return out;
}

}  // namespace config_sync::domains
