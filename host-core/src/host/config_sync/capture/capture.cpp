#include "config_sync/capture/capture.h"

#include <algorithm>

#include "config_sync/capture/payload.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::domains::capture_impl {
namespace {

void take(std::vector<PortableEntity>& into, std::vector<PortableEntity>&& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()),
              std::make_move_iterator(from.end()));
}

void take(LocalSnapshot& s, DomainCapture&& part) {
  take(s.manifest.entities, std::move(part.entities));
  for (auto& [id, bytes] : part.resources) s.resources.try_emplace(id, std::move(bytes));
}

// The domains in capture order.
constexpr std::array<std::string_view, 10> kCaptureOrder = {
    "application",  "providers", "mcp",     "skills",     "subagents",
    "instructions", "projects",  "plugins", "automation", "memory"};

Status capture_one(std::string_view domain, LocalSnapshot& s, ProjectIdentities& ids,
                   const crypto::Key& key, const CategorySelection& selection, bool include_secrets,
                   const PluginIntents& intents) {
  state::AppState& st = ids.state();
  auto add = [&](auto r) -> Status {
    if (!r) return fail(std::move(r.error()));
    take(s.manifest.entities, std::move(*r));
    return {};
  };
  if (domain == "application") {
    auto e = capture_application(st);
    if (!e) return fail(std::move(e.error()));
    s.manifest.entities.push_back(std::move(*e));
    return {};
  }
  if (domain == "providers") return add(capture_providers(st, include_secrets));
  if (domain == "mcp") return add(capture_mcp(ids, selection, include_secrets));
  if (domain == "skills" || domain == "subagents") {
    auto part = domain == "skills" ? capture_skills(ids, key) : capture_subagents(st, key);
    if (!part) return fail(std::move(part.error()));
    take(s, std::move(*part));
    return {};
  }
  if (domain == "instructions") return add(capture_instructions(ids));
  if (domain == "projects") return add(capture_projects(ids));
  if (domain == "plugins") return add(capture_plugins(st, intents));
  if (domain == "automation") return add(capture_automation(ids));
  if (domain == "memory") return add(capture_memory(ids));
  return {};
}

Result<LocalSnapshot> run(state::AppState& st, std::string_view only, const crypto::Key& key,
                          const CategorySelection& selection, bool include_secrets,
                          const PluginIntents& intents, const ProjectIdentityOverrides& overrides,
                          CapturedDomains* captured = nullptr) {
  LocalSnapshot s;
  s.manifest.revision_id = text::new_uuid_v4();
  s.manifest.created_at = db::now_rfc3339_offset();
  ProjectIdentities ids(st, overrides);
  for (std::string_view domain : kCaptureOrder) {
    if (!only.empty() && domain != only) continue;
    if (!selection.is_selected(domain)) continue;
    if (captured) {
      if (auto it = captured->find(domain); it != captured->end()) {
        // A domain's snapshot is sorted by entity key already; the stable sort below leaves
        // its entities in the order a capture of every domain would have put them.
        take(s, DomainCapture{std::move(it->second.manifest.entities),
                              std::move(it->second.resources)});
        continue;
      }
    }
    if (auto r = capture_one(domain, s, ids, key, selection, include_secrets, intents); !r)
      return fail(std::move(r.error()));
  }
  if (s.manifest.entities.size() >= 2) sort_by_entity_key(s.manifest.entities);
  s.manifest.resource_ids.reserve(s.resources.size());
  for (const auto& [id, bytes] : s.resources) s.manifest.resource_ids.push_back(id);
  return s;
}

}  // namespace

Result<LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                              const CategorySelection& selection, bool include_secrets,
                              const PluginIntents& plugin_intents,
                              const ProjectIdentityOverrides& overrides) {
  return run(st, {}, key, selection, include_secrets, plugin_intents, overrides);
}

Result<LocalSnapshot> capture_domain(state::AppState& st, std::string_view domain,
                                     const crypto::Key& key, const CategorySelection& selection,
                                     bool include_secrets, const PluginIntents& plugin_intents,
                                     const ProjectIdentityOverrides& overrides) {
  if (std::find(kCaptureOrder.begin(), kCaptureOrder.end(), domain) == kCaptureOrder.end()) {
    LocalSnapshot none;
    none.manifest.revision_id = text::new_uuid_v4();
    none.manifest.created_at = db::now_rfc3339_offset();
    return none;
  }
  return run(st, domain, key, selection, include_secrets, plugin_intents, overrides);
}

Result<LocalSnapshot> capture_reusing(state::AppState& st, const crypto::Key& key,
                                      const CategorySelection& selection, bool include_secrets,
                                      const PluginIntents& plugin_intents,
                                      const ProjectIdentityOverrides& overrides,
                                      CapturedDomains captured) {
  return run(st, {}, key, selection, include_secrets, plugin_intents, overrides, &captured);
}

Result<PortableEntity> capture_application(state::AppState& st) {
  auto stored = st.db.get_setting("app");
  if (!stored) return fail(std::move(stored.error()));
  json::Value payload = json::Value::object();
  if (*stored) {
    if ((*stored)->is_object()) {
      for (std::string_view k : kPortableApplicationKeys) {
        auto it = (*stored)->find(k);
        if (it != (*stored)->end()) payload[std::string(k)] = *it;
      }
    } else {
      payload = std::move(**stored);
    }
  }
  return entity("application", "application", "Application preferences", std::move(payload), false,
                false, false, {});
}

json::Value portable_plugin_payload(std::string_view key, const json::Value& value) {
  static constexpr std::array<std::string_view, 8> kMembers = {
      "id", "name", "version", "source", "description", "author", "marketplace", "autoUpdate"};
  json::Value payload = json::Value::object();
  if (value.is_object()) {
    for (std::string_view m : kMembers) {
      auto it = value.find(m);
      if (it != value.end()) payload[std::string(m)] = *it;
    }
  }
  if (!payload.contains("id")) payload["id"] = std::string(key);
  return payload;
}

}  // namespace config_sync::domains::capture_impl
