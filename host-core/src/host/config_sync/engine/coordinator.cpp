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

// A run (sync_once) takes the sync lock (RunOwner), removes the temporary files of pending.bin
// writes that a stopped process left behind (remove_stale_pending_writes), and makes its
// attempts. An attempt (Run::attempt) captures the local configuration, reads the remote side
// (the strict head, or every device's tip in append-only mode), merges three ways against the
// base (the revision last applied here), and either records that everything is up to date or
// uploads the merged result as a new revision, publishes it, stores it as the pending bundle in
// journal state "applying", applies it, and in strict mode prunes old history. A merge that
// holds nothing the remote lacks (this device only takes the remote's changes, or a dispute the
// remote carries already) publishes nothing: the remote's revision itself is the bundle's.
// Conflict copies on the remote enter the merge as versions in dispute, read as this device has
// answered them (conflict_copies.h): an answer given here goes out with the next revision.
//
// The new revision lists exactly the resources its entities use, and only those are uploaded
// and kept in the bundle. The bundle is checked against the local size limit before anything is
// uploaded. Its stored form (the journal) is written, sealed and forced to the device beside the
// upload (local_state.h PendingWrite) and replaces pending.bin only once the revision is
// published; an attempt that ends before removes it. When approvals wait, the bundle as the
// apply will store it again ("staged") is written beside the upload too (start_staged_ahead),
// and the apply commits it in place of its own store when its walk leaves those approvals as
// they were.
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

// What one attempt carries from stage to stage: the stored configuration as the attempt sees
// it, the vault key (wiped when the attempt ends), the base and the local capture.
struct Attempt {
  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  StoredConfig config;
  crypto::Key key{};
  KeyWipe wipe{key};
  std::optional<RevisionManifest> base;
  LocalSnapshot local;
  std::string digest;
  // The local manifest of the bundle whose approvals still wait: what this device held when it
  // was last asked.
  std::optional<RevisionManifest> held;
};

// The remote side as read: the strict head and its revision, or every device's tips joined.
// No remote (a fresh directory) leaves `manifest` empty and `parents` empty.
struct RemoteSide {
  bool strict = false;
  std::optional<remote::TaggedHead> head;  // strict only
  std::optional<RevisionManifest> manifest;
  Resources resources;
  std::vector<std::string> parents;
  std::vector<merge::MergeConflict> tip_conflicts;  // append-only only
  size_t tips = 0;                                  // append-only only
};

// The revision this attempt publishes, as the bundle the apply gets, and the outline of that
// bundle as the journal stores it first.
struct NewRevision {
  std::string revision_id;
  PendingBundle applying;
  BundleOutline journal_outline;
};

// The journal's write, and the write of the bundle as "staged" begun on the guess that the apply
// leaves the waiting approvals as they are (null when no approval waits). Both read the
// NewRevision's bundle until they end, so they must end before it.
struct PendingWrites {
  std::unique_ptr<PendingWrite> journal;
  std::unique_ptr<PendingWrite> staged_ahead;
};

bool needs_publish(const RemoteSide& remote, const merge::MergeResult& merged);

class Run {
 public:
  Run(state::SharedState& shared, rpc::Outgoing& out,
      const progress::SyncProgressObserver& observer, SyncModel& model)
      : shared_(shared), out_(out), observer_(observer), model_(model) {}

  Result<Outcome> attempt();

 private:
  // The stages of an attempt, in the order attempt() runs them. Each takes the state lock
  // itself for the short sections that need it; none holds it across a request.
  Result<std::optional<Outcome>> capture_local(Attempt& a);
  Result<bool> finish_interrupted_apply(state::AppState& st, Attempt& a);
  Result<transport::WebDavTransport> connect(const Attempt& a);
  Result<RemoteSide> read_remote(const transport::WebDavTransport& dav, const Attempt& a);
  Result<merge::MergeResult> merge_with_remote(const Attempt& a, const RemoteSide& remote);
  bool is_up_to_date(const Attempt& a, const RemoteSide& remote, const merge::MergeResult& merged);
  Status record_up_to_date(const Attempt& a, const RemoteSide& remote);
  Result<NewRevision> build_revision(Attempt& a, RemoteSide& remote, merge::MergeResult& merged,
                                     bool publish);
  Result<PendingWrites> start_pending_writes(const Attempt& a, NewRevision& revision);
  Result<bool> upload_and_publish(const transport::WebDavTransport& dav, const Attempt& a,
                                  const RemoteSide& remote, const NewRevision& revision,
                                  PendingWrite& journal);
  Status store_and_apply(Attempt& a, const NewRevision& revision, PendingWrites& writes);
  void prune_history(const transport::WebDavTransport& dav, const Attempt& a,
                     const RemoteSide& remote);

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
  Attempt a;
  auto captured = capture_local(a);
  if (!captured) return fail(std::move(captured.error()));
  if (*captured) return **captured;

  auto transport = connect(a);
  if (!transport) return fail(std::move(transport.error()));
  auto remote = read_remote(*transport, a);
  if (!remote) return fail(std::move(remote.error()));

  auto merged = merge_with_remote(a, *remote);
  if (!merged) return fail(std::move(merged.error()));
  if (is_up_to_date(a, *remote, *merged)) {
    TRY(record_up_to_date(a, *remote));
    return Outcome::kFinished;
  }

  // Nothing new for the remote (only its changes to take here, or a dispute it carries already):
  // the remote's revision is applied as it is, and nothing is written there.
  const bool publish = needs_publish(*remote, *merged);
  auto revision = build_revision(a, *remote, *merged, publish);
  if (!revision) return fail(std::move(revision.error()));
  // Declared after the revision, the writes end first on every way out.
  auto writes = start_pending_writes(a, *revision);
  if (!writes) return fail(std::move(writes.error()));
  if (publish) {
    auto published = upload_and_publish(*transport, a, *remote, *revision, *writes->journal);
    if (!published) return fail(std::move(published.error()));
    if (!*published) return Outcome::kHeadChanged;
  } else {
    TRY(writes->journal->wait());
  }
  TRY(store_and_apply(a, *revision, *writes));

  prune_history(*transport, a, *remote);
  notify();
  return Outcome::kFinished;
}

// Loads the configuration and the vault key, finishes an apply a stopped run left "applying",
// reads the base and captures this device's configuration; records `lastRunAt`. Runs under the
// state lock throughout. A value ends the attempt (paused, or approvals still waiting for the
// user with nothing changed here since).
Result<std::optional<Outcome>> Run::capture_local(Attempt& a) {
  auto guard = shared_.lock();
  state::AppState& st = *guard;
  auto loaded = load_config(st);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail("CONFIG_SYNC_INVALID", "sync is not configured");
  a.config = std::move(**loaded);
  if (a.config.paused) return Outcome::kFinished;

  auto stored_key = local_vault_key(st, a.config);
  if (!stored_key) return fail(std::move(stored_key.error()));
  if (!*stored_key) return fail("CONFIG_SYNC_LOCKED", "backup vault is locked");
  a.key = **stored_key;
  crypto::wipe(**stored_key);

  auto approvals_waiting = finish_interrupted_apply(st, a);
  if (!approvals_waiting) return fail(std::move(approvals_waiting.error()));

  auto loaded_base = load_base(st, a.key);
  if (!loaded_base) return fail(std::move(loaded_base.error()));
  a.base = std::move(*loaded_base);

  report(observer_, SyncPhase::Capture, 0);
  auto captured = model_.capture(st, a.key, selection(a.config), a.config);
  if (!captured) return fail(std::move(captured.error()));
  a.local = std::move(*captured);
  a.digest = domains::snapshot_digest(a.local);
  report(observer_, SyncPhase::Capture, a.local.manifest.entities.size());

  // Approvals wait for the user and nothing changed here since: leave the server alone.
  if (*approvals_waiting && a.config.last_local_digest == a.digest) return Outcome::kFinished;

  merge::snapshot_with_tombstones(ptr(a.base), a.local.manifest, selection(a.config));
  a.config.last_run_at = db::now_instant();
  TRY(save_config(st, a.config));
  return std::nullopt;
}

// With a bundle stored as "applying" (a run stopped before its apply ended), applies it now and
// goes on from the configuration that apply saved. Answers whether approvals wait in the pending
// bundle. The caller holds the state lock.
Result<bool> Run::finish_interrupted_apply(state::AppState& st, Attempt& a) {
  auto pending = load_pending(st, a.key);
  if (!pending) return fail(std::move(pending.error()));
  if (!*pending) return false;
  if ((*pending)->journal_state == kJournalApplying) {
    TRY(model_.recover_import_journal(st, a.config, a.key, **pending));
    // The finished apply saved the configuration with its outcome; go on from that, so the
    // save of the capture stage does not put back what it replaced.
    auto reloaded = load_config(st);
    if (!reloaded) return fail(std::move(reloaded.error()));
    if (!*reloaded) return fail("CONFIG_SYNC_INVALID", "sync is not configured");
    a.config = std::move(**reloaded);
  }
  auto again = load_pending(st, a.key);
  if (!again) return fail(std::move(again.error()));
  if (!*again || (*again)->approvals.empty()) return false;
  a.held = std::move((*again)->local_before);
  return true;
}

// The transport to the remote, with its collections made. The state lock only while the app
// password is read.
Result<transport::WebDavTransport> Run::connect(const Attempt& a) {
  std::string password;
  {
    auto guard = shared_.lock();
    auto got = webdav_password(*guard, a.config);
    if (!got) return fail(std::move(got.error()));
    password = std::move(*got);
  }
  auto transport = transport_with_password(a.config, std::move(password));
  if (!transport) return fail(std::move(transport.error()));
  TRY(remote::ensure_remote_collections(*transport, a.config));
  return transport;
}

// Strict mode: the head and the revision it names. Append-only mode: every device's tip, joined
// into one manifest against their common ancestors (merge_append_only_tips). No state lock.
Result<RemoteSide> Run::read_remote(const transport::WebDavTransport& dav, const Attempt& a) {
  RemoteSide side;
  side.strict = a.config.remote_mode == RemoteMode::Strict;
  if (side.strict) {
    auto read = remote::read_remote_head(dav, a.config, a.key);
    if (!read) return fail(std::move(read.error()));
    side.head = std::move(*read);
    if (side.head) {
      auto revision = remote::read_remote_revision(dav, a.config, a.key,
                                                   side.head->head.revision_id, observer_);
      if (!revision) return fail(std::move(revision.error()));
      side.manifest = std::move(revision->manifest);
      side.resources = std::move(revision->resources);
      side.parents = {side.head->head.revision_id};
    }
    return side;
  }
  auto read = remote::read_append_only_remote(dav, a.config, a.key, observer_);
  if (!read) return fail(std::move(read.error()));
  if (*read) {
    remote::AppendOnlyRemote& ao = **read;
    auto joined = remote::merge_append_only_tips(ao.tip_manifests, ao.history);
    if (!joined) return fail(std::move(joined.error()));
    RevisionManifest m;
    m.revision_id = ao.tip_ids.empty() ? std::string(kRemoteMergeId) : ao.tip_ids.front();
    m.parents = ao.tip_ids;
    m.created_at = db::now_rfc3339_offset();
    m.entities = std::move(joined->entities);
    for (const auto& [id, bytes] : ao.resources) m.resource_ids.push_back(id);
    side.manifest = std::move(m);
    side.resources = std::move(ao.resources);
    side.parents = ao.tip_ids;
    side.tip_conflicts = std::move(joined->conflicts);
    side.tips = ao.tip_ids.size();
  }
  return side;
}

// The three-way merge of base, local and remote, with the conflict copies the remote carries
// read as this device has answered them (conflict_copies.h). No state lock.
Result<merge::MergeResult> Run::merge_with_remote(const Attempt& a, const RemoteSide& remote) {
  report(observer_, SyncPhase::Merge, 0);
  return merge_with_copies(ptr(a.base), a.local.manifest, ptr(remote.manifest),
                           MergeView{.dismissed = &a.config.dismissed, .held = ptr(a.held)});
}

// Whether the merge holds anything the remote does not: a new revision is published only then,
// or to join several append-only tips. A dispute counts by its versions, whatever its copies
// are called on this device.
bool needs_publish(const RemoteSide& remote, const merge::MergeResult& merged) {
  if (!remote.manifest || remote.parents.empty()) return true;
  if (!remote.strict && remote.tips >= 2) return true;
  RevisionManifest m;
  m.entities = merged.entities;
  return !same_versions(&m, &*remote.manifest, domains::CategorySelection::all_selected());
}

// Whether the remote already holds the merge's result, so there is nothing to publish. Several
// append-only tips never are: a revision joining them is published.
bool Run::is_up_to_date(const Attempt& a, const RemoteSide& remote,
                        const merge::MergeResult& merged) {
  if (!remote.strict && remote.tips >= 2) return false;
  const bool no_conflicts = merged.conflicts.empty() && remote.tip_conflicts.empty();
  report(observer_, SyncPhase::Merge, merged.entities.size());
  const domains::CategorySelection chosen = selection(a.config);
  return remote.manifest && !remote.parents.empty() &&
         selected_manifests_equal(ptr(a.base), &*remote.manifest, chosen) &&
         selected_manifests_equal(&a.local.manifest, &*remote.manifest, chosen) && no_conflicts &&
         merged.entities == remote.manifest->entities;
}

// Stores the success fields of a run that found nothing to publish, and tells the desktop.
// Under the state lock.
Status Run::record_up_to_date(const Attempt& a, const RemoteSide& remote) {
  auto guard = shared_.lock();
  StoredConfig done = a.config;
  done.last_success_at = db::now_instant();
  done.last_revision_id = remote.parents.front();
  done.last_local_digest = a.digest;
  done.local_change_seen_at.reset();
  clear_error(done);
  TRY(save_config(*guard, done));
  send_state_notification(out_, *guard, model_);
  return {};
}

// The new revision: exactly the resources its entities use, from either side, in the bundle as
// the apply gets it (and may store it again), with the journal's outline. Takes the resources
// out of both sides and the entities out of the merge. No state lock.
//
// The journal is the same bundle with another manifest: both share their approvals, conflicts,
// local manifest and resources, which the applied bundle holds. Both must fit the local limit
// before anything is uploaded: a revision published and then refused here would be published
// again by every retry. The applied bundle is measured on the pending writes' thread while the
// journal's text is written here.
Result<NewRevision> Run::build_revision(Attempt& a, RemoteSide& remote,
                                        merge::MergeResult& merged, bool publish) {
  Resources combined = std::move(a.local.resources);
  for (auto& [id, bytes] : remote.resources) combined.insert_or_assign(id, std::move(bytes));
  remote.resources.clear();
  auto used = used_resources(merged.entities, combined);
  if (!used) return fail(std::move(used.error()));
  combined.clear();

  NewRevision out;
  RevisionManifest manifest;
  if (publish) {
    out.revision_id = text::new_uuid_v4();
    manifest.parents = remote.parents;
  } else {
    // The remote's own revision, as this device takes it.
    out.revision_id = remote.parents.front();
    manifest.parents = remote.manifest->parents;
    std::erase(manifest.parents, out.revision_id);
  }
  manifest.revision_id = out.revision_id;
  manifest.created_at = db::now_rfc3339_offset();
  for (const auto& [id, bytes] : *used) manifest.resource_ids.push_back(id);

  PendingBundle stored =
      build_pending(a.config, ptr(a.base), a.local.manifest, ptr(remote.manifest), merged,
                    out.revision_id, std::move(*used));
  manifest.entities = std::move(merged.entities);
  PendingBundle& applying = out.applying;
  applying.manifest = std::move(manifest);
  applying.local_before = std::move(stored.local_before);
  applying.approvals = std::move(stored.approvals);
  applying.conflicts = std::move(stored.conflicts);
  applying.journal_state = std::string(kJournalApplying);
  applying.remote_revision_id = out.revision_id;
  applying.resources = std::move(stored.resources);
  {
    auto applying_fits = SizeCheck::start(applying);
    BundleView journal_view = view_of(applying);
    journal_view.manifest = &stored.manifest;
    out.journal_outline = outline_of(journal_view);
    TRY(check_local_state_size(out.journal_outline, applying.resources));
    TRY(applying_fits->wait());
  }
  return out;
}

// Begins the journal's write, and the "staged" one when approvals wait, beside the upload: the
// journal may replace pending.bin only once the revision is published, but sealing a large
// bundle and forcing it to the device need not wait for that. Both read `revision.applying`,
// which stays unchanged until they have ended. Under the state lock.
Result<PendingWrites> Run::start_pending_writes(const Attempt& a, NewRevision& revision) {
  PendingWrites writes;
  auto guard = shared_.lock();
  const PendingBundle& applying = revision.applying;
  auto started =
      PendingWrite::start(*guard, a.key, std::move(revision.journal_outline), applying.resources);
  if (!started) return fail(started.error());
  writes.journal = std::move(*started);
  auto ahead = start_staged_ahead(*guard, a.key, applying, applying.resources);
  if (!ahead) return fail(ahead.error());
  writes.staged_ahead = std::move(*ahead);
  return writes;
}

// Uploads the revision and publishes it: the strict head only while it is the one read (false
// when it moved), or this device's append-only head. Nothing is published before the journal
// is ready to take its place on the device. No state lock.
Result<bool> Run::upload_and_publish(const transport::WebDavTransport& dav, const Attempt& a,
                                     const RemoteSide& remote, const NewRevision& revision,
                                     PendingWrite& journal) {
  const PendingBundle& applying = revision.applying;
  TRY(remote::upload_snapshot(dav, a.config, a.key, applying.manifest, applying.resources,
                              observer_));
  TRY(journal.wait());
  if (remote.strict) {
    std::optional<std::string> expected;
    if (remote.head) expected = remote.head->etag;
    auto published =
        remote::publish_head(dav, a.config, a.key, head_for(revision.revision_id), expected);
    if (!published) return fail(std::move(published.error()));
    return *published;
  }
  TRY(remote::publish_append_only_head(dav, a.config, a.key, a.config.device_id,
                                       revision.revision_id));
  return true;
}

// The journal replaces pending.bin, then the apply runs over it (committing the "staged" write
// when its walk leaves the waiting approvals as they were). Each under the state lock, taken
// apart so that progress is reported between them.
Status Run::store_and_apply(Attempt& a, const NewRevision& revision, PendingWrites& writes) {
  {
    auto guard = shared_.lock();
    TRY(writes.journal->commit());
  }
  report(observer_, SyncPhase::Apply, 0);
  {
    auto guard = shared_.lock();
    TRY(model_.apply_bundle(*guard, a.config, a.key, a.local.manifest, revision.applying,
                            ptr(a.base), writes.staged_ahead.get()));
  }
  report(observer_, SyncPhase::Apply, revision.applying.manifest.entities.size());
  return {};
}

// Strict mode only: removes old history from the server. A failure is only logged; the run has
// succeeded by then. The state lock as cleanup_history takes it.
void Run::prune_history(const transport::WebDavTransport& dav, const Attempt& a,
                        const RemoteSide& remote) {
  if (!remote.strict) return;
  report(observer_, SyncPhase::Cleanup, 0);
  if (auto s = history::cleanup_history(shared_, dav, a.config, a.key); !s)
    spdlog::warn("config sync history cleanup failed after sync error={}", s.error().message);
}

}  // namespace

// 50 + 50 x attempt + (r mod 31) ms: growing with the attempt, with jitter so that two devices
// racing for the head do not retry in step.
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

// Whether a tick's run is due, under the state lock: automatic sync on, not paused, no stopping
// error code (AUTH_REQUIRED, LOCKED, UNSUPPORTED_SERVER), `nextRetryAt` passed, a vault key
// here, and either a local change first seen (`localChangeSeenAt`, written at that tick) at
// least kSettleSeconds whole seconds ago, or the last success more than kPeriodicAfterSeconds
// whole seconds ago (or never). A tick without a local change clears `localChangeSeenAt`.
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
    TRY(save_config(st, config));
    return Due::kNo;
  }
  if (config.local_change_seen_at) {
    config.local_change_seen_at.reset();
    TRY(save_config(st, config));
  }
  if (!config.last_success_at) return Due::kYes;
  return whole_seconds(*config.last_success_at, now) > kPeriodicAfterSeconds ? Due::kYes
                                                                             : Due::kNo;
}

}  // namespace

// 2^retry_count + (r mod 7) s, the count capped at kMaxRetryCount; sync_now_with raises the
// stored count by one (saturating) and caps it there too.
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
    TRY(save_config(st, config));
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

// Ticks lie on a kTickPeriod grid from the loop's start, the first at once; ticks that fell due
// while a tick's work ran are skipped.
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
