// Applying a merged bundle to this device, and finishing an apply that was cut short.
//
// apply_bundle_locked walks the bundle's entities by apply priority (projects 10, providers 20,
// instructions 30, mcp/skills/subagents/memory/automation 40, plugins 50, others 60,
// application 90), then domain, then entity id. Each entity is skipped when its category is
// deselected, when the user dismissed exactly this version, or while an approval for it waits
// unapproved. Otherwise the current local version of its logical key is captured afresh,
// presented as the engine's captures present it (applied_versions.h, with the entries of
// applied.bin as the apply found them), and compared with the version the merge saw
// (`local_before`):
//
//   before   current                      entity                     action
//   present  absent                       tombstone, before one too  acknowledge
//   present  absent                       anything else              skip
//   present  present, not before's        any                        skip (changed here since)
//   present  present, before's version    before's version           acknowledge
//   present  present, before's version    another version            apply
//   absent   present                      any                        skip
//   absent   absent                       any                        apply
//
// Versions are equal when their digests and their `deleted` flags are: a tombstone keeps the
// digest of what it deletes, so comparing digests alone would take a remote deletion of an
// item unchanged here for that item, acknowledge it without removing anything, and the next
// synchronisation would publish the item again. Such a deletion is applied through its owner.
//
// An applied entity is written by apply_entity (entity.h) and acknowledged. An owner's
// CONFIG_SYNC_DEPENDENCY or CONFIG_SYNC_MAPPING_REQUIRED parks the entity as an approval
// (reason "dependency" or "mapping"; an existing approval is reset to unapproved, else a new one
// with a fresh id is appended) and the walk goes on. Any other error ends the apply there:
// what was written stays written, and none of base.bin, applied.bin and pending.bin is touched,
// so the bundle keeps the journal state "applying" its caller stored and is applied again later.
// A failure of the capture after the walk is answered after the files are stored (the entries
// of the written items then dropped), before the configuration is saved.
//
// Then the device is captured once more (when the walk wrote nothing, the domains captured for
// its decisions are taken from those captures, made in the same hold of the lock, and only the
// others are read), and the entries of applied.bin are brought up to date with it
// (remember_applied: the written items that now read otherwise than their applied version are
// remembered, entries the new base no longer holds are dropped) and stored when they changed;
// the new base (acknowledged_manifest) is stored; pending.bin is removed when no approval
// waits, else stored again as "staged" with the waiting approvals; and `config` is saved with
// lastLocalDigest (the snapshot digest of that capture as presented with the new entries),
// lastSuccessAt now, lastRevisionId the bundle's remoteRevisionId, and the errors, retry count,
// next retry and localChangeSeenAt cleared.
//
// The capture before each entity reads only the entity's domain: the decision reads only the
// entity's logical key, and a domain's capture does not depend on the others. By default that
// capture is kept for the following entities of the domain until a write may have changed what
// it says about them (apply.cpp says when); the modes that capture afresh every time, the
// entity's domain or everything, exist to show that all three decide alike.
//
// While its owner writes an entity, the entity is named in the key-value table (namespace
// "configSync", key "applyingEntity", with the bundle's revision ids). A process that stopped
// half-way through a write of several steps (a skill's document, then its package files) leaves
// that entity neither as it was nor as it should be, which the table above would take for a
// local edit; the journal recovery finds the name instead and acknowledges the entity when it
// already reads as the bundle's version, else writes it again. The name is removed once the
// base and pending files are stored.
//
// Plug-in intents changed by the walk are saved with the configuration before the base is
// stored, so a stop before the final save cannot lose intents the base already counts.
//
// Nothing here installs a plug-in or logs a payload.
//
// Locking: apply_bundle takes the application state lock through the kit (a cancellable wait)
// and holds it for the whole apply; the *_locked forms and recover_import_journal run with it
// already held.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/engine/approvals.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "app/state.h"

namespace config_sync::engine::apply {

enum class Decision {
  kSkipDeselected,
  kSkipDismissed,
  kSkipWaiting,
  kSkip,
  kAcknowledge,
  kApply,
  kParked
};

// What is captured to decide about each entity.
enum class CaptureMode {
  // The entity's domain, kept for the next entities of that domain until a write could have
  // changed what it says about them (see apply.cpp).
  kDomainKept,
  kDomain,  // the entity's domain, afresh for every entity
  kWhole,   // every domain, afresh for every entity
};

struct ApplyOptions {
  CaptureMode capture = CaptureMode::kDomainKept;
  // The store of the bundle as "staged" begun ahead (local_state.h start_staged_ahead):
  // committed in place of the apply's own store when the walk parks nothing (the approvals left
  // are then the bundle's waiting ones).
  PendingWrite* staged_ahead = nullptr;
};

// What an apply did, for tests and benchmarks.
struct ApplyReport {
  std::vector<std::pair<EntityKey, Decision>> decisions;  // in apply order
  size_t captures = 0;        // the one after the walk counted, however much it reused
  size_t reused_domains = 0;  // domains the capture after the walk took from earlier captures
};

int apply_priority(std::string_view domain);

// The base after an apply: `base`'s entities, each replaced by the acknowledged bundle entity
// of its key (conflict suffix cut, digest recomputed when the id changed; of two copies the
// later in the bundle wins); manifest fields other than the entities from `bundle_manifest`.
domains::RevisionManifest acknowledged_manifest(const domains::RevisionManifest* base,
                                                const domains::RevisionManifest& bundle_manifest,
                                                const std::set<EntityKey>& acknowledged);

Status apply_bundle(const state::SharedStateHandle& state, StoredConfig& config,
                    const crypto::Key& key, const domains::RevisionManifest* base,
                    const domains::RevisionManifest& local_before, const PendingBundle& bundle);

Status apply_bundle_locked(state::AppState& st, StoredConfig& config, const crypto::Key& key,
                           const domains::RevisionManifest* base,
                           const domains::RevisionManifest& local_before,
                           const PendingBundle& bundle, const ApplyOptions& options = {},
                           ApplyReport* report = nullptr);

// Loads base.bin and applies the bundle again against its `localBefore` (else the base, else an
// empty manifest).
Status recover_import_journal(state::AppState& st, StoredConfig& config, const crypto::Key& key,
                              const PendingBundle& bundle, const ApplyOptions& options = {},
                              ApplyReport* report = nullptr);

}  // namespace config_sync::engine::apply
