// Fingerprints of configuration items: the entity digest, the snapshot digest and stable ids.
//
// Devices compare configuration by these digests, never field by field, so every device must
// hash the same bytes. The hashed text is the canonical JSON form of json/writer.h: no white
// space, object keys in ascending byte order at every depth, only the quotation mark, the
// reverse solidus and control characters escaped (\b \t \n \f \r, else \u00xx in lower-case
// hex), every other character as its UTF-8 bytes; integers in plain decimal, doubles as the
// shortest round-trip text with a decimal point ("1.0" stays "1.0", so 1 and 1.0 hash apart).
//
//   entity digest    SHA-256 of {"deleted","domain","entityId","mappingRequired","payload",
//                    "requiresApproval","resourceIds","secretBearing"}; the label is not hashed
//                    and `resourceIds` is always present, in the order given.
//   snapshot digest  SHA-256 of {"entities":[{"digest","domain","entityId"}...],
//                    "resources":[ids of the snapshot's resource bytes, ascending]}.
//   stable id        kind ":" hex SHA-256(kind, 0x00, value trimmed of Unicode White_Space and
//                    fully lower-cased); the kind itself is not normalised.
//
// Digests are 64 lower-case hexadecimal digits. Nothing here fails. Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config_sync/records.h"
#include "json/writer.h"

namespace config_sync::domains {

std::string digest_entity(std::string_view domain, std::string_view entity_id, bool deleted,
                          bool requires_approval, bool secret_bearing, bool mapping_required,
                          const json::Value& payload, const std::vector<std::string>& resource_ids);

std::string snapshot_digest(const LocalSnapshot& snapshot);

std::string stable_id(std::string_view kind, std::string_view value);

}  // namespace config_sync::domains
