#include "config_sync/engine/coordinator.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/engine/approvals.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/conflict_copies.h"
#include "config_sync/engine/history.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/public_state.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_append_only.h"
#include "config_sync/merge.h"
#include "runtime/fair_mutex.h"
#include "runtime/sleep.h"
#include "text/random.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::engine::coordinator {
namespace {

using domains::LocalSnapshot;
using domains::RevisionManifest;
using progress::SyncPhase;
using progress::SyncProgress;
using Resources = std::map<std::string, std::vector<uint8_t>>;

constexpr std::string_view kRemoteMergeId = "remote-merge";

void report(const progress::SyncProgressObserver& observer, SyncPhase phase, uint64_t count) {
  SyncProgress p;
  p.phase = phase;
  p.done = count;
  p.total = count;
  observer.report(p);
}

const RevisionManifest* ptr(const std::optional<RevisionManifest>& m) { return m ? &*m : nullptr; }

uint8_t secure_byte() {
  uint8_t b = 0;
  // Only the jitter of a retry depends on it; a failed generator leaves it 0.
  (void)text::secure_random_bytes(std::span<uint8_t>(&b, 1));
  return b;
}

// Holds config_sync_lock for a whole run with `config_sync_running` raised. The flag is lowered
// before the lock is released, whichever way the run ends (an exception included), so nobody
// sees the lock free while the flag still claims a run.
class RunOwner {
 public:
  RunOwner(std::shared_ptr<runtime::FairMutex> lock, std::shared_ptr<std::atomic<bool>> running)
      : lock_(std::move(lock)), held_(*lock_), running_(std::move(running)) {
    running_->store(true);
  }
  ~RunOwner() { running_->store(false); }  // held_ is released after this body
  RunOwner(const RunOwner&) = delete;
  RunOwner& operator=(const RunOwner&) = delete;

 private:
  std::shared_ptr<runtime::FairMutex> lock_;
  runtime::FairLock held_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// Wipes the vault key of an attempt when it ends.
struct KeyWipe {
  crypto::Key& key;
  ~KeyWipe() { crypto::wipe(key); }
};

enum class Outcome { kFinished, kHeadChanged };

class Run {
 public:
  Run(state::SharedState& shared, rpc::Outgoing& out,
      const progress::SyncProgressObserver& observer, SyncModel& model)
      : shared_(shared), out_(out), observer_(observer), model_(model) {}

  Result<Outcome> attempt();

 private:
  void notify() {
    auto guard = shared_.lock();
    send_state_notification(out_, *guard, model_);
  }

  state::SharedState& shared_;
  rpc::Outgoing& out_;
  const progress::SyncProgressObserver& observer_;
  SyncModel& model_;
};

// The resources the merged entities use, taken out of `combined`. The merged entities come
// from the local and remote sides, so each id is there; one that is not would make a revision
// no reader accepts, and is refused before anything is written.
Result<Resources> used_resources(const std::vector<domains::PortableEntity>& entities,
                                 Resources& combined) {
  std::set<std::string, std::less<>> ids;
  for (const auto& e : entities) ids.insert(e.resource_ids.begin(), e.resource_ids.end());
  Resources used;
  for (const auto& id : ids) {
    auto node = combined.extract(id);
    if (node.empty())
      return fail("CONFIG_SYNC_INVALID", "local revision resource references do not match");
    used.insert(std::move(node));
  }
  return used;
}

Result<Outcome> Run::attempt() {
  StoredConfig config;
  crypto::Key key{};
  KeyWipe wipe{key};
  std::optional<RevisionManifest> base;
  LocalSnapshot local;
  std::string digest;

  // Local stage, under the state lock.
  {
    auto guard = shared_.lock();
    state::AppState& st = *guard;
    auto loaded = load_config(st);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded) return fail("CONFIG_SYNC_INVALID", "sync is not configured");
    config = std::move(**loaded);
    if (config.paused) return Outcome::kFinished;

    auto stored_key = local_vault_key(st, config);
    if (!stored_key) return fail(std::move(stored_key.error()));
    if (!*stored_key) return fail("CONFIG_SYNC_LOCKED", "backup vault is locked");
    key = **stored_key;
    crypto::wipe(**stored_key);

    bool approvals_waiting = false;
    auto pending = load_pending(st, key);
    if (!pending) return fail(std::move(pending.error()));
    if (*pending) {
      if ((*pending)->journal_state == kJournalApplying) {
        if (auto r = model_.recover_import_journal(st, config, key, **pending); !r)
          return fail(std::move(r.error()));
        // The finished apply saved the configuration with its outcome; go on from that, so the
        // save below does not put back what it replaced.
        auto reloaded = load_config(st);
        if (!reloaded) return fail(std::move(reloaded.error()));
        if (!*reloaded) return fail("CONFIG_SYNC_INVALID", "sync is not configured");
        config = std::move(**reloaded);
      }
      auto again = load_pending(st, key);
      if (!again) return fail(std::move(again.error()));
      approvals_waiting = *again && !(*again)->approvals.empty();
    }

    auto loaded_base = load_base(st, key);
    if (!loaded_base) return fail(std::move(loaded_base.error()));
    base = std::move(*loaded_base);

    report(observer_, SyncPhase::Capture, 0);
    auto captured = model_.capture(st, key, selection(config), config);
    if (!captured) return fail(std::move(captured.error()));
    local = std::move(*captured);
    digest = domains::snapshot_digest(local);
    report(observer_, SyncPhase::Capture, local.manifest.entities.size());

    // Approvals wait for the user and nothing changed here since: leave the server alone.
    if (approvals_waiting && config.last_local_digest == digest) return Outcome::kFinished;

    merge::snapshot_with_tombstones(ptr(base), local.manifest, selection(config));
    config.last_run_at = db::now_instant();
    if (auto s = save_config(st, config); !s) return fail(std::move(s.error()));
  }

  // Connection.
  std::string password;
  {
    auto guard = shared_.lock();
    auto got = webdav_password(*guard, config);
    if (!got) return fail(std::move(got.error()));
    password = std::move(*got);
  }
  auto transport = transport_with_password(config, std::move(password));
  if (!transport) return fail(std::move(transport.error()));
  if (auto made = remote::ensure_remote_collections(*transport, config); !made)
    return fail(std::move(made.error()));

  // Remote stage.
  const bool strict = config.remote_mode == RemoteMode::Strict;
  std::optional<remote::TaggedHead> head;
  std::optional<RevisionManifest> remote_manifest;
  Resources remote_resources;
  std::vector<std::string> parents;
  std::vector<merge::MergeConflict> tip_conflicts;
  size_t tips = 0;
  if (strict) {
    auto read = remote::read_remote_head(*transport, config, key);
    if (!read) return fail(std::move(read.error()));
    head = std::move(*read);
    if (head) {
      auto revision =
          remote::read_remote_revision(*transport, config, key, head->head.revision_id, observer_);
      if (!revision) return fail(std::move(revision.error()));
      remote_manifest = std::move(revision->manifest);
      remote_resources = std::move(revision->resources);
      parents = {head->head.revision_id};
    }
  } else {
    auto read = remote::read_append_only_remote(*transport, config, key, observer_);
    if (!read) return fail(std::move(read.error()));
    if (*read) {
      remote::AppendOnlyRemote& ao = **read;
      auto joined = remote::merge_append_only_tips(ptr(base), ao.tip_manifests);
      if (!joined) return fail(std::move(joined.error()));
      RevisionManifest m;
      m.revision_id = ao.tip_ids.empty() ? std::string(kRemoteMergeId) : ao.tip_ids.front();
      m.parents = ao.tip_ids;
      m.created_at = db::now_rfc3339_offset();
      m.entities = std::move(joined->entities);
      for (const auto& [id, bytes] : ao.resources) m.resource_ids.push_back(id);
      remote_manifest = std::move(m);
      remote_resources = std::move(ao.resources);
      parents = ao.tip_ids;
      tip_conflicts = std::move(joined->conflicts);
      tips = ao.tip_ids.size();
    }
  }

  // Merge, and the up-to-date test. Conflict copies on the remote are read as this device has
  // answered them (conflict_copies.h); the test below still compares with the remote as it is,
  // so copies answered here are replaced by a new revision.
  report(observer_, SyncPhase::Merge, 0);
  std::optional<MergeSides> sides;
  if (remote_manifest)
    sides = merge_sides_for_copies(ptr(base), local.manifest, *remote_manifest, config.dismissed);
  auto merged = sides ? merge::three_way(ptr(sides->base), sides->local, &sides->remote)
                      : merge::three_way(ptr(base), local.manifest, ptr(remote_manifest));
  sides.reset();
  if (!merged) return fail(std::move(merged.error()));
  const bool no_conflicts = merged->conflicts.empty() && tip_conflicts.empty();

  if (strict || tips < 2) {
    report(observer_, SyncPhase::Merge, merged->entities.size());
    const domains::CategorySelection chosen = selection(config);
    const bool up_to_date = remote_manifest && !parents.empty() &&
                            selected_manifests_equal(ptr(base), &*remote_manifest, chosen) &&
                            selected_manifests_equal(&local.manifest, &*remote_manifest, chosen) &&
                            no_conflicts && merged->entities == remote_manifest->entities;
    if (up_to_date) {
      auto guard = shared_.lock();
      StoredConfig done = config;
      done.last_success_at = db::now_instant();
      done.last_revision_id = parents.front();
      done.last_local_digest = digest;
      done.local_change_seen_at.reset();
      clear_error(done);
      if (auto s = save_config(*guard, done); !s) return fail(std::move(s.error()));
      send_state_notification(out_, *guard, model_);
      return Outcome::kFinished;
    }
  }

  // The new revision: exactly the resources its entities use, from either side.
  Resources combined = std::move(local.resources);
  for (auto& [id, bytes] : remote_resources) combined.insert_or_assign(id, std::move(bytes));
  remote_resources.clear();
  auto used = used_resources(merged->entities, combined);
  if (!used) return fail(std::move(used.error()));
  combined.clear();

  const std::string revision_id = text::new_uuid_v4();
  RevisionManifest manifest;
  manifest.revision_id = revision_id;
  manifest.parents = parents;
  manifest.created_at = db::now_rfc3339_offset();
  for (const auto& [id, bytes] : *used) manifest.resource_ids.push_back(id);

  // The bundle as it will be stored before the apply (the journal), and as the apply gets it (and
  // may store it again). The two share their approvals, conflicts, local manifest and resources,
  // which the applied bundle holds; the journal differs only in its manifest. Both
  // must fit the local limit before anything is uploaded: a revision published and then refused
  // here would be published again by every retry. The applied bundle is measured on the pending
  // writes' thread while the journal's text is written here.
  PendingBundle stored = build_pending(config, ptr(base), local.manifest, ptr(remote_manifest),
                                       *merged, revision_id, std::move(*used));
  manifest.entities = std::move(merged->entities);
  PendingBundle applying;
  applying.manifest = std::move(manifest);
  applying.local_before = std::move(stored.local_before);
  applying.approvals = std::move(stored.approvals);
  applying.conflicts = std::move(stored.conflicts);
  applying.journal_state = std::string(kJournalApplying);
  applying.remote_revision_id = revision_id;
  applying.resources = std::move(stored.resources);
  BundleOutline journal_outline;
  {
    auto applying_fits = SizeCheck::start(applying);
    BundleView journal_view = view_of(applying);
    journal_view.manifest = &stored.manifest;
    journal_outline = outline_of(journal_view);
    if (auto s = check_local_state_size(journal_outline, applying.resources); !s)
      return fail(std::move(s.error()));
    if (auto s = applying_fits->wait(); !s) return fail(std::move(s.error()));
  }

  // Upload and publish, while the journal is written beside them: it may replace pending.bin only
  // once the revision is published, but sealing a large bundle and forcing it to the device need
  // not wait for that. When approvals wait, the bundle the apply will store as "staged" is written
  // beside them too, on the guess that the apply leaves those approvals as they are (it stores its
  // own otherwise). Both writes read `applying`, which stays unchanged until they have ended
  // (declared after it, they end first on every way out).
  std::unique_ptr<PendingWrite> journal;
  std::unique_ptr<PendingWrite> staged_ahead;  // null when no approval waits
  {
    auto guard = shared_.lock();
    auto started = PendingWrite::start(*guard, key, std::move(journal_outline), applying.resources);
    if (!started) return fail(std::move(started.error()));
    journal = std::move(*started);
    auto ahead = start_staged_ahead(*guard, key, applying, applying.resources);
    if (!ahead) return fail(std::move(ahead.error()));
    staged_ahead = std::move(*ahead);
  }
  if (auto sent = remote::upload_snapshot(*transport, config, key, applying.manifest,
                                          applying.resources, observer_);
      !sent)
    return fail(std::move(sent.error()));
  // Nothing is published before the journal is ready to take its place on the device.
  if (auto s = journal->wait(); !s) return fail(std::move(s.error()));
  if (strict) {
    std::optional<std::string> expected;
    if (head) expected = head->etag;
    auto published = remote::publish_head(*transport, config, key, head_for(revision_id), expected);
    if (!published) return fail(std::move(published.error()));
    if (!*published) return Outcome::kHeadChanged;
  } else if (auto published = remote::publish_append_only_head(*transport, config, key,
                                                               config.device_id, revision_id);
             !published) {
    return fail(std::move(published.error()));
  }

  // The journal, then the apply.
  {
    auto guard = shared_.lock();
    if (auto s = journal->commit(); !s) return fail(std::move(s.error()));
  }
  report(observer_, SyncPhase::Apply, 0);
  {
    auto guard = shared_.lock();
    if (auto s = model_.apply_bundle(*guard, config, key, local.manifest, applying, ptr(base),
                                     staged_ahead.get());
        !s)
      return fail(std::move(s.error()));
  }
  report(observer_, SyncPhase::Apply, applying.manifest.entities.size());

  if (strict) {
    report(observer_, SyncPhase::Cleanup, 0);
    if (auto s = history::cleanup_history(shared_, *transport, config, key); !s)
      spdlog::warn("config sync history cleanup failed after sync error={}", s.error().message);
  }

  notify();
  return Outcome::kFinished;
}

}  // namespace

std::chrono::milliseconds retry_delay(int attempt, uint8_t r) {
  return std::chrono::milliseconds(50 + 50 * attempt + r % 31);
}

Status sync_once(state::SharedState& shared, rpc::Outgoing out,
                 const progress::SyncProgressObserver& observer, SyncModel& model,
                 const RetryWait& wait) {
  std::shared_ptr<runtime::FairMutex> lock;
  std::shared_ptr<std::atomic<bool>> running;
  {
    auto guard = shared.lock();
    lock = guard->config_sync_lock;
    running = guard->config_sync_running;
  }
  if (!lock || !running) return fail("CONFIG_SYNC_INVALID", "sync state is not open");

  RunOwner owner(std::move(lock), std::move(running));
  Run run(shared, out, observer, model);
  {
    auto guard = shared.lock();
    remove_stale_pending_writes(*guard);
    send_state_notification(out, *guard, model);
  }
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    auto outcome = run.attempt();
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == Outcome::kFinished) return {};
    const uint8_t r = wait.random_byte ? wait.random_byte() : secure_byte();
    const auto delay = retry_delay(attempt, r);
    if (wait.sleep) {
      wait.sleep(delay);
    } else {
      runtime::sleep_for(delay);
    }
  }
  return fail("CONFIG_SYNC_CONFLICT", "remote head changed while publishing");
}

namespace {

db::Instant clock_now(const EntryClock& clock) { return clock.now ? clock.now() : db::now_instant(); }

// Whole seconds from `earlier` to `later`, rounded toward zero.
int64_t whole_seconds(db::Instant earlier, db::Instant later) {
  const int64_t ns = (later.seconds - earlier.seconds) * 1'000'000'000 +
                     (int64_t(later.nanos) - int64_t(earlier.nanos));
  return ns / 1'000'000'000;
}

db::Instant plus_seconds(db::Instant t, int64_t seconds) {
  t.seconds += seconds;
  return t;
}

bool stops_automatic_runs(const std::optional<std::string>& code) {
  return code && (*code == kErrorAuthRequired || *code == kErrorLocked ||
                  *code == kErrorUnsupportedServer);
}

enum class Due { kNo, kYes };

// Steps 1 to 11 of a tick: whether a run is due, under the state lock.
Result<Due> decide(state::SharedState& shared, SyncModel& model, const EntryClock& clock) {
  auto guard = shared.lock();
  state::AppState& st = *guard;
  auto loaded = load_config(st);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return Due::kNo;
  StoredConfig& config = **loaded;
  if (!config.enabled || !config.automatic_sync || config.paused) return Due::kNo;
  if (stops_automatic_runs(config.last_error_code)) return Due::kNo;
  if (config.next_retry_at) {
    const db::Instant now = clock_now(clock);
    if (now.seconds < config.next_retry_at->seconds ||
        (now.seconds == config.next_retry_at->seconds && now.nanos < config.next_retry_at->nanos))
      return Due::kNo;
  }

  auto stored_key = local_vault_key(st, config);
  if (!stored_key) return fail(std::move(stored_key.error()));
  if (!*stored_key) return Due::kNo;
  crypto::Key key = **stored_key;
  crypto::wipe(**stored_key);
  KeyWipe wipe{key};

  auto captured = model.capture(st, key, selection(config), config);
  if (!captured) return fail(std::move(captured.error()));
  const std::string digest = domains::snapshot_digest(*captured);
  const db::Instant now = clock_now(clock);

  if (config.last_local_digest && *config.last_local_digest != digest) {
    if (config.local_change_seen_at) {
      return whole_seconds(*config.local_change_seen_at, now) >= kSettleSeconds ? Due::kYes
                                                                                : Due::kNo;
    }
    config.local_change_seen_at = now;
    if (auto s = save_config(st, config); !s) return fail(std::move(s.error()));
    return Due::kNo;
  }
  if (config.local_change_seen_at) {
    config.local_change_seen_at.reset();
    if (auto s = save_config(st, config); !s) return fail(std::move(s.error()));
  }
  if (!config.last_success_at) return Due::kYes;
  return whole_seconds(*config.last_success_at, now) > kPeriodicAfterSeconds ? Due::kYes
                                                                             : Due::kNo;
}

}  // namespace

std::chrono::seconds failure_backoff(uint32_t retry_count, uint8_t r) {
  const uint32_t exponent = std::min(retry_count, kMaxRetryCount);
  return std::chrono::seconds((int64_t{1} << exponent) + r % 7);
}

Result<json::Value> sync_now(state::SharedState& shared, rpc::Outgoing out, SyncModel& model) {
  const progress::ProgressNotifier notifier(out);
  return sync_now_with(shared, out, notifier, model);
}

Result<json::Value> sync_now_with(state::SharedState& shared, rpc::Outgoing out,
                                  const progress::SyncProgressObserver& observer,
                                  SyncModel& model, const EntryClock& clock,
                                  const RetryWait& wait) {
  auto ran = sync_once(shared, out, observer, model, wait);
  auto guard = shared.lock();
  state::AppState& st = *guard;
  if (ran) return public_state(st, model);

  auto loaded = load_config(st);
  if (!loaded) return fail(std::move(loaded.error()));
  if (*loaded) {
    StoredConfig& config = **loaded;
    mark_error(config, ran.error());
    config.retry_count =
        std::min(config.retry_count == UINT32_MAX ? UINT32_MAX : config.retry_count + 1,
                 kMaxRetryCount);
    const uint8_t r = clock.random_byte ? clock.random_byte() : secure_byte();
    config.next_retry_at =
        plus_seconds(clock_now(clock), failure_backoff(config.retry_count, r).count());
    if (auto s = save_config(st, config); !s) return fail(std::move(s.error()));
  }
  send_state_notification(out, st, model);
  return fail(std::move(ran.error()));
}

std::optional<Result<json::Value>> sync_if_enabled(state::SharedState& shared, rpc::Outgoing out,
                                                   SyncModel& model, const EntryClock& clock) {
  auto due = decide(shared, model, clock);
  if (!due) return Result<json::Value>(fail(std::move(due.error())));
  if (*due == Due::kNo) return std::nullopt;
  const progress::NoSyncProgress quiet;
  return sync_now_with(shared, std::move(out), quiet, model, clock);
}

void run_sync_loop(state::SharedState& shared, rpc::Outgoing out, SyncModel& model,
                   const LoopTimer& timer, const EntryClock& clock) {
  const auto now = [&] { return timer.now ? timer.now() : runtime::Clock::now(); };
  runtime::TimePoint next = now();
  for (;;) {
    if (timer.wait_until) {
      timer.wait_until(next);
    } else {
      runtime::sleep_until(next);
    }
    (void)sync_if_enabled(shared, out, model, clock);
    // Ticks that fell due meanwhile are skipped, keeping the grid.
    const runtime::TimePoint after = now();
    next += kTickPeriod;
    if (next <= after) next += ((after - next) / kTickPeriod + 1) * kTickPeriod;
  }
}

void background_sync_loop(state::SharedStateHandle state, rpc::Outgoing out) {
  run_sync_loop(*state, std::move(out), host_model());
}

}  // namespace config_sync::engine::coordinator
