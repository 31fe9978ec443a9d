#include "config_sync/engine/apply/apply.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "config_sync/capture/capture.h"
#include "config_sync/digest.h"
#include "config_sync/engine/apply/entity.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/local_state.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::engine::apply {
namespace {

namespace cd = domains;
namespace ci = domains::capture_impl;

struct Inputs {
  cd::CategorySelection selection;
  cd::ProjectIdentityOverrides overrides;
};

Inputs inputs_of(const StoredConfig& config) {
  return {selection(config), cd::ProjectIdentityOverrides::from_mappings(
                                 config.project_mappings, config.project_group_mappings)};
}

Result<cd::LocalSnapshot> capture_now(state::AppState& st, const StoredConfig& config,
                                      const crypto::Key& key, std::string_view domain) {
  const Inputs in = inputs_of(config);
  if (domain.empty())
    return ci::capture(st, key, in.selection, config.include_secrets, config.plugin_intents,
                       in.overrides);
  return ci::capture_domain(st, domain, key, in.selection, config.include_secrets,
                            config.plugin_intents, in.overrides);
}

bool parks(const Error& e, std::string& reason) {
  if (e.code == "CONFIG_SYNC_DEPENDENCY") {
    reason = std::string(kReasonDependency);
    return true;
  }
  if (e.code == "CONFIG_SYNC_MAPPING_REQUIRED") {
    reason = std::string(kReasonMapping);
    return true;
  }
  return false;
}

// The entity being written, kept in the key-value table while its owner writes it: a write
// that several steps make (a skill's document, then its package files) and that the process
// did not live to finish leaves the entity neither as it was nor as it should be. The table
// below would take such a half-written entity for a local edit and skip it for good; the
// journal recovery finds it here instead and writes it again.
constexpr std::string_view kApplyingKey = "applyingEntity";

json::Value marker_of(const PendingBundle& bundle, const cd::PortableEntity& e) {
  return {{"revisionId", bundle.manifest.revision_id},
          {"remoteRevisionId", bundle.remote_revision_id},
          {"domain", e.domain},
          {"entityId", e.entity_id}};
}

Result<std::optional<EntityKey>> interrupted_entity(state::AppState& st,
                                                    const PendingBundle& bundle) {
  auto stored = st.db.kv_get(kConfigNamespace, kApplyingKey);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored || !(*stored)->is_object()) return std::optional<EntityKey>();
  const json::Value& m = **stored;
  auto text = [&](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("revisionId") != bundle.manifest.revision_id ||
      text("remoteRevisionId") != bundle.remote_revision_id)
    return std::optional<EntityKey>();
  return std::optional<EntityKey>(EntityKey{text("domain"), text("entityId")});
}

// Versions by logical key, pointing into a manifest that outlives the map: the walk only looks
// versions up, so copying every payload into a map of its own would be work for nothing. Of two
// entities with one logical key the later wins, as in logical_manifest_map.
using Versions = std::map<EntityKey, const cd::PortableEntity*>;

// A capture of this device is given with the remembered versions, so that each item reads as
// the engine presents it (applied_versions.h), as in the local manifest the merge was given.
Versions versions_of(const cd::RevisionManifest& manifest,
                     const AppliedVersions* applied = nullptr) {
  Versions out;
  for (const auto& e : manifest.entities)
    out.insert_or_assign(logical_entity_key(e), applied ? &presented(e, *applied) : &e);
  return out;
}

const cd::PortableEntity* version_of(const Versions& versions, const EntityKey& k) {
  auto it = versions.find(k);
  return it == versions.end() ? nullptr : it->second;
}

// The entity an interrupted apply was writing: finished when it reads as the bundle's version,
// else written again.
Decision decide_interrupted(const cd::PortableEntity* current, const cd::PortableEntity& entity) {
  if (current ? same_version(*current, entity) : entity.deleted) return Decision::kAcknowledge;
  return Decision::kApply;
}

// The captures that decide about entities, by domain. A capture stays good for an entity as
// long as nothing written since can have changed that entity's own item: writes of other items
// of the same domain leave it alone (each writer touches only its item), except where a write
// can change the project scopes every domain's ids are made from: new project rows and groups
// (projects, memory and group instructions may make them) drop every kept capture, and a single
// project's row drops the captures of the other domains. A write that renamed another item's
// identity (an owner that derives ids from names, given a payload whose id and name disagree)
// is the one case a kept capture does not see.
//
// The capture after the walk is whole. When the walk wrote nothing at all, every capture made
// for the decisions still reads as the device does (all were made in this hold of the state
// lock, and nothing here has changed since), so only the domains no decision needed are read
// again. After any write, even one whose owner refused, everything is read afresh.
class Captures {
 public:
  // `applied`: the versions remembered before this apply, which the decisions present.
  Captures(state::AppState& st, const StoredConfig& config, const crypto::Key& key,
           const AppliedVersions& applied, CaptureMode mode, ApplyReport* report)
      : st_(st), config_(config), key_(key), applied_(applied), mode_(mode), report_(report) {}

  // The current versions by logical key for deciding about `e`.
  Result<const Versions*> current_for(const cd::PortableEntity& e) {
    const EntityKey k = logical_entity_key(e);
    const std::string slot = mode_ == CaptureMode::kWhole ? std::string() : e.domain;
    auto it = kept_.find(slot);
    if (mode_ != CaptureMode::kDomainKept || it == kept_.end() || it->second.written.contains(k)) {
      auto captured = capture_now(st_, config_, key_, slot);
      if (report_) ++report_->captures;
      if (!captured) return fail(std::move(captured.error()));
      it = kept_.insert_or_assign(slot, Kept{std::move(*captured), {}, {}}).first;
      it->second.current = versions_of(it->second.snapshot.manifest, &applied_);
    }
    return &it->second.current;
  }

  // `e` was (or may have been partly) written.
  void wrote(const cd::PortableEntity& e) {
    wrote_any_ = true;
    if (e.domain == "memory" || e.domain == "instructions" ||
        (e.domain == "projects" && e.entity_id.starts_with("project-group:"))) {
      kept_.clear();
      return;
    }
    if (e.domain == "projects")
      std::erase_if(kept_, [](const auto& kv) { return kv.first != "projects"; });
    if (auto it = kept_.find(e.domain); it != kept_.end())
      it->second.written.insert(logical_entity_key(e));
  }

  // The whole device as it reads after the walk, as read (nothing presented); uses up the kept
  // captures.
  Result<cd::LocalSnapshot> after() {
    if (report_) ++report_->captures;
    if (wrote_any_ || kept_.empty()) return capture_now(st_, config_, key_, "");
    const Inputs in = inputs_of(config_);
    if (auto whole = kept_.find(""); whole != kept_.end()) {
      if (report_) {
        for (const auto& d : cd::domain_registry())
          if (in.selection.is_selected(d.name)) ++report_->reused_domains;
      }
      return std::move(whole->second.snapshot);
    }
    ci::CapturedDomains parts;
    for (auto& [domain, k] : kept_) parts.emplace(domain, std::move(k.snapshot));
    kept_.clear();
    if (report_) report_->reused_domains = parts.size();
    return ci::capture_reusing(st_, key_, in.selection, config_.include_secrets,
                               config_.plugin_intents, in.overrides, std::move(parts));
  }

 private:
  struct Kept {
    cd::LocalSnapshot snapshot;
    Versions current;  // into the snapshot's entities, or the remembered versions
    std::set<EntityKey> written;
  };
  state::AppState& st_;
  const StoredConfig& config_;
  const crypto::Key& key_;
  const AppliedVersions& applied_;
  CaptureMode mode_;
  ApplyReport* report_;
  std::map<std::string, Kept> kept_;  // by domain ("" for a whole capture)
  bool wrote_any_ = false;
};

Decision decide(const cd::PortableEntity* before, const cd::PortableEntity* current,
                const cd::PortableEntity& entity) {
  if (before && !current)
    return entity.deleted && before->deleted ? Decision::kAcknowledge : Decision::kSkip;
  if (before) {
    if (!same_version(*current, *before)) return Decision::kSkip;
    return same_version(entity, *before) ? Decision::kAcknowledge : Decision::kApply;
  }
  return current ? Decision::kSkip : Decision::kApply;
}

}  // namespace

int apply_priority(std::string_view domain) {
  if (domain == "projects") return 10;
  if (domain == "providers") return 20;
  if (domain == "instructions") return 30;
  if (domain == "mcp" || domain == "skills" || domain == "subagents" || domain == "memory" ||
      domain == "automation")
    return 40;
  if (domain == "plugins") return 50;
  if (domain == "application") return 90;
  return 60;
}

cd::RevisionManifest acknowledged_manifest(const cd::RevisionManifest* base,
                                           const cd::RevisionManifest& bundle_manifest,
                                           const std::set<EntityKey>& acknowledged) {
  ManifestMap merged = manifest_map(base);
  for (const auto& e : bundle_manifest.entities) {
    if (!acknowledged.contains({e.domain, e.entity_id})) continue;
    cd::PortableEntity copy = e;
    if (auto plain = conflict_base_id(copy.entity_id)) {
      copy.entity_id = std::move(*plain);
      copy.digest = cd::digest_entity(copy.domain, copy.entity_id, copy.deleted,
                                      copy.requires_approval, copy.secret_bearing,
                                      copy.mapping_required, copy.payload, copy.resource_ids);
    }
    EntityKey k{copy.domain, copy.entity_id};
    merged.insert_or_assign(std::move(k), std::move(copy));
  }
  cd::RevisionManifest out;
  out.revision_id = bundle_manifest.revision_id;
  out.parents = bundle_manifest.parents;
  out.created_at = bundle_manifest.created_at;
  out.resource_ids = bundle_manifest.resource_ids;
  out.entities.reserve(merged.size());
  for (auto& [k, e] : merged) out.entities.push_back(std::move(e));  // map order: domain, id
  return out;
}

Status apply_bundle_locked(state::AppState& st, StoredConfig& config, const crypto::Key& key,
                           const cd::RevisionManifest* base,
                           const cd::RevisionManifest& local_before, const PendingBundle& bundle,
                           const ApplyOptions& options, ApplyReport* report) {
  const Versions before = versions_of(local_before);
  // The approvals as the walk leaves them; the rest of the bundle is stored again only when
  // some still wait.
  std::vector<PendingApproval> approvals = bundle.approvals;
  std::map<EntityKey, size_t> approval_of;  // by entity key (domain, id) exactly
  for (size_t i = 0; i < approvals.size(); ++i)
    approval_of.try_emplace({approvals[i].entity.domain, approvals[i].entity.entity_id}, i);
  const cd::CategorySelection chosen = selection(config);

  std::vector<const cd::PortableEntity*> order;
  order.reserve(bundle.manifest.entities.size());
  for (const auto& e : bundle.manifest.entities) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const cd::PortableEntity* a, const cd::PortableEntity* b) {
                     const int pa = apply_priority(a->domain), pb = apply_priority(b->domain);
                     if (pa != pb) return pa < pb;
                     return cd::entity_key_less(*a, *b);
                   });

  auto interrupted = interrupted_entity(st, bundle);
  if (!interrupted) return fail(std::move(interrupted.error()));

  auto applied = load_applied(st, key);
  if (!applied) return fail(std::move(applied.error()));

  const auto intents_before = config.plugin_intents;
  Captures captures(st, config, key, *applied, options.capture, report);
  std::set<EntityKey> acknowledged;
  std::set<EntityKey> written;  // logical keys whose owner wrote them
  bool parked = false;  // the walk made or reset an approval
  auto note = [&](const cd::PortableEntity& e, Decision d) {
    if (report) report->decisions.push_back({{e.domain, e.entity_id}, d});
  };
  for (const cd::PortableEntity* ep : order) {
    const cd::PortableEntity& e = *ep;
    if (!chosen.is_selected(e.domain)) {
      note(e, Decision::kSkipDeselected);
      continue;
    }
    if (auto d = config.dismissed.find(dismissal_key(e));
        d != config.dismissed.end() && d->second == dismissal_digest(e)) {
      note(e, Decision::kSkipDismissed);
      continue;
    }
    EntityKey exact{e.domain, e.entity_id};
    const auto approval = approval_of.find(exact);
    if (approval != approval_of.end() && !approvals[approval->second].approved) {
      note(e, Decision::kSkipWaiting);
      continue;
    }

    auto found = captures.current_for(e);
    if (!found) return fail(std::move(found.error()));
    const EntityKey k = logical_entity_key(e);
    const cd::PortableEntity* now = version_of(**found, k);
    const bool was_writing = *interrupted && **interrupted == exact;
    const Decision d =
        was_writing ? decide_interrupted(now, e) : decide(version_of(before, k), now, e);
    if (d == Decision::kSkip) {
      note(e, d);
      continue;
    }
    if (d == Decision::kAcknowledge) {
      acknowledged.insert(exact);
      note(e, d);
      continue;
    }
    if (auto s = st.db.kv_set(kConfigNamespace, kApplyingKey, marker_of(bundle, e)); !s) return s;
    auto wrote = apply_entity(st, config, bundle, e);
    captures.wrote(e);
    if (wrote) {
      acknowledged.insert(exact);
      written.insert(k);
      note(e, Decision::kApply);
      continue;
    }
    std::string reason;
    if (!parks(wrote.error(), reason)) return fail(std::move(wrote.error()));
    parked = true;
    if (approval != approval_of.end()) {
      approvals[approval->second].approved = false;
      approvals[approval->second].reason = std::move(reason);
    } else {
      approval_of.emplace(std::move(exact), approvals.size());
      approvals.push_back({text::new_uuid_v4(), e, std::move(reason), false});
    }
    note(e, Decision::kParked);
  }

  // Plug-in intents live only in the stored configuration: keep them before the base says they
  // were settled, so a stop between here and the final save cannot lose them while the base
  // (and so the next merge) counts them as present.
  if (config.plugin_intents != intents_before)
    if (auto s = save_config(st, config); !s) return s;
  // The device as the walk left it is read before the base is stored, so that what the writes
  // changed is remembered with it; a failed read is answered only once the files are stored,
  // with the entries of the written items dropped.
  const cd::RevisionManifest new_base = acknowledged_manifest(base, bundle.manifest, acknowledged);
  auto after = captures.after();
  const AppliedVersions remembered =
      remember_applied(*applied, written, new_base, after ? &after->manifest : nullptr);
  if (remembered != *applied)
    if (auto s = store_applied(st, key, remembered); !s) return s;
  if (auto s = store_base(st, key, new_base); !s) return s;
  std::erase_if(approvals, [](const PendingApproval& a) { return a.approved; });
  if (approvals.empty()) {
    if (auto s = clear_pending(st); !s) return s;
  } else {
    // Without a park the approvals left are the bundle's waiting ones, as the store begun ahead
    // guessed; should its commit fail, the store is made here as usual.
    bool stored = false;
    if (options.staged_ahead && !parked) {
      auto committed = options.staged_ahead->commit();
      if (!committed)
        spdlog::warn("config sync staged bundle written ahead not used error={}",
                     committed.error().message);
      stored = committed.has_value();
    }
    if (!stored) {
      if (auto s = store_pending(st, key, staged_outline_of(bundle, approvals), bundle.resources);
          !s)
        return s;
    }
  }

  if (auto s = st.db.kv_delete(kConfigNamespace, kApplyingKey); !s) return s;

  if (!after) return fail(std::move(after.error()));
  present_as_applied(*after, remembered);
  config.last_local_digest = cd::snapshot_digest(*after);
  config.local_change_seen_at.reset();
  config.last_success_at = db::now_instant();
  config.last_revision_id = bundle.remote_revision_id;
  clear_error(config);
  return save_config(st, config);
}

Status apply_bundle(const state::SharedStateHandle& state, StoredConfig& config,
                    const crypto::Key& key, const cd::RevisionManifest* base,
                    const cd::RevisionManifest& local_before, const PendingBundle& bundle) {
  auto guard = state->lock();  // a kit wait: gives up (throws Cancelled) with its request
  return apply_bundle_locked(*guard, config, key, base, local_before, bundle);
}

Status recover_import_journal(state::AppState& st, StoredConfig& config, const crypto::Key& key,
                              const PendingBundle& bundle, const ApplyOptions& options,
                              ApplyReport* report) {
  auto base = load_base(st, key);
  if (!base) return fail(std::move(base.error()));
  cd::RevisionManifest empty;
  const cd::RevisionManifest* comparison = &empty;
  if (bundle.local_before)
    comparison = &*bundle.local_before;
  else if (*base)
    comparison = &**base;
  return apply_bundle_locked(st, config, key, *base ? &**base : nullptr, *comparison, bundle,
                             options, report);
}

}  // namespace config_sync::engine::apply
