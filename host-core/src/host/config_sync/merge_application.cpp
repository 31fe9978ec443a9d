// Key-by-key merge of the application settings entity.
#include <set>

#include "config_sync/digest.h"
#include "config_sync/merge.h"

namespace config_sync::merge {
namespace {

// Values are the same when their canonical texts are, as digests see them: 1 and 1.0 differ.
bool same_value(const json::Value& a, const json::Value& b) {
  return json::to_canonical(a) == json::to_canonical(b);
}

const json::Value* find(const json::Value& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<PortableEntity> merge_application_fields(const PortableEntity& base,
                                                       const PortableEntity& local,
                                                       const PortableEntity& remote) {
  if (base.deleted || local.deleted || remote.deleted) return std::nullopt;
  if (!base.payload.is_object() || !local.payload.is_object() || !remote.payload.is_object()) {
    return std::nullopt;
  }
  std::set<std::string> keys;
  for (const auto* p : {&base.payload, &local.payload, &remote.payload}) {
    for (const auto& [k, v] : p->items()) keys.insert(k);
  }
  json::Value merged = json::Value::object();
  for (const auto& k : keys) {
    const json::Value* vb = find(base.payload, k);
    const json::Value* vl = find(local.payload, k);
    const json::Value* vr = find(remote.payload, k);
    if (vl && vr) {
      if (same_value(*vl, *vr)) {
        merged[k] = *vl;
      } else if (!vb) {
        return std::nullopt;
      } else if (same_value(*vl, *vb)) {
        merged[k] = *vr;
      } else if (same_value(*vr, *vb)) {
        merged[k] = *vl;
      } else {
        return std::nullopt;
      }
    } else if (vl) {
      if (!vb) {
        merged[k] = *vl;
      } else if (!same_value(*vl, *vb)) {
        return std::nullopt;  // changed here, removed there
      }                       // else removed remotely: drop it
    } else if (vr) {
      if (!vb) {
        merged[k] = *vr;
      } else if (!same_value(*vr, *vb)) {
        return std::nullopt;
      }  // else removed locally: drop it
    }
  }
  PortableEntity out = local;
  out.payload = std::move(merged);
  out.digest = domains::digest_entity(out.domain, out.entity_id, out.deleted, out.requires_approval,
                                      out.secret_bearing, out.mapping_required, out.payload,
                                      out.resource_ids);
  return out;
}

}  // namespace config_sync::merge
