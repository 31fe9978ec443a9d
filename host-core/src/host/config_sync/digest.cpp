#include "config_sync/digest.h"

#include "text/case.h"
#include "text/sha256.h"
#include "text/whitespace.h"

namespace config_sync::domains {

std::string digest_entity(std::string_view domain, std::string_view entity_id, bool deleted,
                          bool requires_approval, bool secret_bearing, bool mapping_required,
                          const json::Value& payload,
                          const std::vector<std::string>& resource_ids) {
  // Written member by member in ascending key order rather than built as a generic object, so
  // the payload is not copied; the text is the same as the canonical form of that object.
  std::string text;
  json::Writer w(text);
  w.begin_object()
      .field("deleted", deleted)
      .field("domain", domain)
      .field("entityId", entity_id)
      .field("mappingRequired", mapping_required)
      .field("payload", payload)
      .field("requiresApproval", requires_approval)
      .key("resourceIds")
      .begin_array();
  for (const auto& id : resource_ids) w.string(id);
  w.end_array().field("secretBearing", secret_bearing).end_object();
  return text::sha256_hex(text);
}

std::string snapshot_digest(const LocalSnapshot& snapshot) {
  std::string text;
  json::Writer w(text);
  w.begin_object().key("entities").begin_array();
  for (const auto& e : snapshot.manifest.entities) {
    w.begin_object()
        .field("digest", e.digest)
        .field("domain", e.domain)
        .field("entityId", e.entity_id)
        .end_object();
  }
  w.end_array().key("resources").begin_array();
  for (const auto& entry : snapshot.resources) w.string(entry.first);  // map: ascending bytes
  w.end_array().end_object();
  return text::sha256_hex(text);
}

std::string stable_id(std::string_view kind, std::string_view value) {
  const std::string normalised = text::to_lower(text::trim(value));
  text::Sha256 h;
  h.update(kind);
  h.update(std::string_view("\0", 1));
  h.update(normalised);
  std::string out(kind);
  out.push_back(':');
  out += h.finish_hex();
  return out;
}

}  // namespace config_sync::domains
