// The local sync state files: the pending bundle, the base manifest, the versions the applies
// stored in a changed form and the recovery points, each one record sealed under the local vault
// key, in the folder "config-sync" of the data root.
//
//   file                       record            sealing purpose
//   pending.bin                PendingBundle     "local-pending"
//   base.bin                   RevisionManifest  "local-base"
//   applied.bin                AppliedVersions   "local-applied"
//   recovery-<uuid>.bin        RecoveryPoint     "local-recovery"
//
// File content: exactly the sealed bytes of crypto.h (nonce, ciphertext, tag) of the record's
// compact JSON (pending_bundle.h, records.h, applied_versions.h), under the vault key with the
// file's purpose and the stored vault id as object id. No header or version outside the
// ciphertext; a file opens only under the key and vault id it was written with.
//
// applied.bin belongs with base.bin: written by an apply just before base.bin, and removed
// instead when no entry is left, and by disconnect with base.bin. A state folder without it
// (one written before the file existed, or with no entry) reads as no entries.
//
// Size: a sealed file may hold at most kMaxLocalStateBytes (64 MiB, exactly that many is
// accepted). Reading checks the size from the file's metadata before reading; writing refuses
// a larger record, keeping the old file, so nothing is ever stored that could not be read back.
// Both fail with "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large".
//
// Writing: compact JSON, sealed, then atomic_write: a hidden sibling temporary file
// ".<name>.<uuid>.tmp" (mode 0600) forced to the device, renamed over the target, and the folder
// forced to the device, so a crash or power cut leaves either the old or the new file whole.
// The folder "config-sync" is created with mode 0700. A failure leaves the old file in place.
//
// Errors (reading): a missing file (or one whose metadata cannot be read) is none, not an
// error; "read <path>" over a read failure; the size limit; the vault id's failure
// ("CONFIG_SYNC_LOCKED: sync is not configured" without a stored configuration); the
// decryption error (wrong key, purpose or vault id, altered or truncated bytes); "decode local
// sync state" over a decoding error.
// Errors (writing): "config sync path has no parent"; the folder's creation error; "write
// <temporary path>" over a failure to create, write or flush the temporary file; "replace
// <path>" over a failed rename; "sync <folder>" over a failure to force the folder (the new
// file is then already in place).
//
// Reading the pending file without its resources (for the public state, which reads it after
// every run and every state request) answers from the memory of this process's last write of
// it while the file is provably that write: the same inode, size, modification and change
// times, the same nonce and tag at its ends, under the same key and vault id. The memory holds
// only the bundle's text without resources (wiped when replaced), and after the first such
// read the bundle read from it; any other file, a failed
// check or a failed open falls back to the full read with its answers and errors. Writing or
// removing the file through this module replaces or drops the memory first.
//
// Locking: none of its own (the memory above has its own mutex). Callers serialise these operations with the application state
// lock (which the database read of the vault id needs anyway) or the sync lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/engine/applied_versions.h"
#include "config_sync/engine/pending_bundle.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/records.h"
#include "error.h"
#include "runtime/oneshot.h"
#include "app/state.h"

namespace config_sync::engine {

inline constexpr std::string_view kLocalStateFolder = "config-sync";
inline constexpr std::string_view kPendingFile = "pending.bin";
inline constexpr std::string_view kBaseFile = "base.bin";
inline constexpr std::string_view kAppliedFile = "applied.bin";
inline constexpr std::string_view kPurposePending = "local-pending";
inline constexpr std::string_view kPurposeBase = "local-base";
inline constexpr std::string_view kPurposeApplied = "local-applied";
inline constexpr std::string_view kPurposeRecovery = "local-recovery";
inline constexpr uint64_t kMaxLocalStateBytes = 64ull * 1024 * 1024;
// Recovery points kept in the configuration's list (and on disk) after a new one.
inline constexpr size_t kMaxRecoveryPoints = 30;

// <data root>/config-sync/<name>; the name is not checked.
std::filesystem::path local_path(const state::AppState& st, std::string_view name);

// <data root>/config-sync/<name> for a recovery file name: at least 9 bytes, starting with
// "recovery-", ending in ".bin", without "/", "\" or "..". Otherwise fails with
// "CONFIG_SYNC_INVALID: local recovery filename is unsafe".
Result<std::filesystem::path> recovery_path(const state::AppState& st, std::string_view name);

// The size check of writing, for a record not yet stored: fails with the limit error when the
// sealed form of `json_text` would not fit. Lets a caller find out before it publishes what it
// would then have to store. The bundle's form measures its text without writing the resources
// out (json_text_size), with the same answer.
Status check_local_state_size(std::string_view json_text);
Status check_local_state_size(const PendingBundle& bundle);
// The same for a bundle outlined already (`outline` is outline_of of the bundle that holds
// `resources`).
Status check_local_state_size(const BundleOutline& outline,
                              const std::map<std::string, std::vector<uint8_t>>& resources);

// Reads one sealed record of type T (PendingBundle, RevisionManifest or RecoveryPoint).
template <class T>
Result<std::optional<T>> load_encrypted(state::AppState& st, const crypto::Key& key,
                                        std::string_view purpose,
                                        const std::filesystem::path& path);

Result<std::optional<PendingBundle>> load_pending(state::AppState& st, const crypto::Key& key);
// load_pending with `resources` left empty (PendingBundleWithoutResources), for readers that do
// not use them.
Result<std::optional<PendingBundle>> load_pending_without_resources(state::AppState& st,
                                                                    const crypto::Key& key);
Status store_pending(state::AppState& st, const crypto::Key& key, const PendingBundle& bundle);
// The same for the bundle outlined already by `outline` with `resources` (outline_of or
// staged_outline_of), so that a caller does not copy a large bundle to store it in another form.
Status store_pending(state::AppState& st, const crypto::Key& key, BundleOutline outline,
                     const std::map<std::string, std::vector<uint8_t>>& resources);
// Removes pending.bin; a missing file is no error.
Status clear_pending(state::AppState& st);

// store_pending begun before the bundle may replace pending.bin. Most of a large bundle's store
// is writing its text, sealing it and forcing it to the device; `start` has that done on a
// thread of its own, into a hidden temporary file beside pending.bin, while the caller goes on
// (a sync run uploads meanwhile). `commit` waits for it and renames the file into place, with
// store_pending's errors and end state (the size limit and the temporary file's errors included,
// reported then). Until commit, pending.bin is untouched; a PendingWrite that ends without a
// successful commit waits for its write and removes the temporary file.
//
// The outline is given made, or as a function the write runs first on its thread (so that a
// large bundle's text is not written on the caller's); a failure of that function is the write's
// failure.
//
// Lifetime: `resources`, and whatever the outline's function reads, are read by the write until
// it has ended (wait, commit or the end of the object); they must outlive it and stay unchanged
// until then. The write keeps its own copy of `key`, wiped when the object ends. The outline is
// that (outline_of, staged_outline_of) of the bundle whose resources are `resources`. Waits
// (wait, commit, the destructor) are made without regard to the request: the write works on the
// caller's data, so the caller may not leave before it has ended.
// Locking: start and commit under the application state lock, as store_pending; the write
// itself, and wait, take none.
class PendingWrite {
 public:
  using Resources = std::map<std::string, std::vector<uint8_t>>;
  using OutlineMaker = std::function<Result<BundleOutline>()>;

  // Errors: the vault id's.
  static Result<std::unique_ptr<PendingWrite>> start(state::AppState& st, const crypto::Key& key,
                                                     BundleOutline outline,
                                                     const Resources& resources);
  static Result<std::unique_ptr<PendingWrite>> start(state::AppState& st, const crypto::Key& key,
                                                     OutlineMaker outline,
                                                     const Resources& resources);
  ~PendingWrite();
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  // Waits until the write has ended, keeping its outcome for commit, and answers its failure
  // (the one commit will answer) or success: from then on it no longer reads its inputs, which
  // the caller may move or free. Repeating it is harmless.
  Status wait();

  // Only once.
  Status commit();

 private:
  struct Job;
  explicit PendingWrite(std::unique_ptr<Job> job);
  std::unique_ptr<Job> job_;
};

// Removes the temporary files of pending.bin writes (".pending.bin.<anything>.tmp") that a
// process stopped in the middle of one left in the folder: a run's writes of a large bundle
// last as long as its upload. Only for a caller holding the sync lock, which every writer of
// pending.bin holds, so that none of them is being written. A file that cannot be removed is
// left for the next run; a missing folder is nothing to do.
void remove_stale_pending_writes(state::AppState& st);

// check_local_state_size(bundle) on the thread of the pending writes, for a caller with other
// work to do meanwhile; `wait` answers it (repeatable). `bundle` is read until it has been
// answered (the destructor waits too) and must stay unchanged until then; the waits are made
// without regard to the request.
class SizeCheck {
 public:
  static std::unique_ptr<SizeCheck> start(const PendingBundle& bundle);
  ~SizeCheck();
  SizeCheck(const SizeCheck&) = delete;
  SizeCheck& operator=(const SizeCheck&) = delete;

  Status wait();

 private:
  SizeCheck() = default;
  runtime::OneShotReceiver<Status> answer_;
  std::optional<Status> status_;
};

// Begins the store of the pending bundle as "staged" that ends an apply of `bundle` which leaves
// approvals waiting, before the apply (beside a sync run's upload), on the guess that the apply
// will leave the bundle's approvals as they are: those waiting stay, those approved go, as when
// its walk parks nothing. The apply commits the write in place of its own store when the guess
// holds, and otherwise (or should the commit fail) stores as usual; the write is then dropped.
// `resources` stand for the bundle's resources (the bundle's own are not read); null when no
// approval of the bundle waits (the apply then removes pending.bin). The outline is written on
// the write's thread: PendingWrite's lifetime rule holds for `bundle` and `resources`.
// Errors: PendingWrite::start's.
Result<std::unique_ptr<PendingWrite>> start_staged_ahead(
    state::AppState& st, const crypto::Key& key, const PendingBundle& bundle,
    const std::map<std::string, std::vector<uint8_t>>& resources);

Result<std::optional<domains::RevisionManifest>> load_base(state::AppState& st,
                                                           const crypto::Key& key);
Status store_base(state::AppState& st, const crypto::Key& key,
                  const domains::RevisionManifest& manifest);

// The entries of applied.bin, sorted by key (normalise); none without the file.
Result<AppliedVersions> load_applied(state::AppState& st, const crypto::Key& key);
// Writes applied.bin, or removes it (a missing file is no error) when `applied` has no entry.
Status store_applied(state::AppState& st, const crypto::Key& key, const AppliedVersions& applied);

// Writes a new recovery point "recovery-<uuid>.bin" of `base` and `snapshot` (created now),
// appends its name to `config.recovery_points` and, past 30 names, removes the oldest names and
// their files (a missing file or an unsafe name is passed over). A failed write leaves `config`
// unchanged; a failed deletion ends with that error, the names removed so far already gone
// from the list. Storing `config` is the caller's work. Returns the new name.
Result<std::string> create_recovery_point(state::AppState& st, StoredConfig& config,
                                          const crypto::Key& key,
                                          const std::optional<domains::RevisionManifest>& base,
                                          const domains::LocalSnapshot& snapshot);

// Replaces the file at `path` with `bytes` durably (see above).
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace config_sync::engine
