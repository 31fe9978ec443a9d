#include "config_sync/engine/local_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "config_sync/engine/config_store.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "runtime/blocking_pool.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace config_sync::engine {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTooLarge = "local sync state is too large";
constexpr uint64_t kSealOverhead = crypto::kNonceBytes + crypto::kTagBytes;

Error too_large() { return err("CONFIG_SYNC_LIMIT_EXCEEDED", kTooLarge); }

// Creates the state folder (its ancestors with the default mode) private to the owner.
Status make_state_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(platform::os_error("create folder " + folder.parent_path().string(),
                                           ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(platform::os_error("create folder " + folder.string(), errno));
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    return fail(platform::os_error("create folder " + folder.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(platform::os_error("create folder " + folder.string(), ENOTDIR));
  }
  return {};
}

// The first half of atomic_write: the folder, and the temporary file forced to the device.
Result<platform::Replacement> prepare_replacement(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return fail_text("config sync path has no parent");
  const fs::path folder = path.parent_path();
  TRY(make_state_folder(folder));
  std::string file_name = path.has_filename()
                              ? text::to_utf8_lossy(path.filename().native())
                              : std::string("state");
  const fs::path temporary = folder / ("." + file_name + "." + text::new_uuid_v4() + ".tmp");
  auto file = platform::Replacement::prepare(path, bytes, platform::Durability::kDurable,
                                             {.temporary = temporary, .permissions = 0600});
  if (!file) return fail(std::move(file.error()).context("write " + temporary.string()));
  return file;
}

// The second half: the rename over `path`, then the folder forced to the device.
Status install_replacement(platform::Replacement& file, const fs::path& path) {
  if (auto s = file.commit(); !s) return s;
  const fs::path folder = path.parent_path();
  if (auto s = platform::sync_dir(folder); !s) {
    return fail(std::move(s.error()).context("sync " + folder.string()));
  }
  return {};
}

// The pending file this process wrote last, remembered so that the public state, read again
// and again right after a run stored the bundle, need not read, decrypt and skip a file of many
// MiB to show the few KiB of it that are not resources. The memory stands for the file only
// while the file is provably the one written: the same inode, size, modification and change
// times, the same nonce and tag at its ends (fresh random nonce per write), the same vault id
// and key. Anything else, or any doubt (a failed open or read), takes the full read, which then
// gives its own answer or error. Every write and removal of a pending file through this module
// replaces or drops it first.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& m) {
    return {m.st_dev, m.st_ino, m.st_size, m.st_mtim, m.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct WrittenPending {
  fs::path path;
  FileStamp stamp;
  std::string vault_id;
  text::Sha256Digest key_digest{};
  std::array<char, crypto::kNonceBytes + crypto::kTagBytes> ends{};  // nonce, then tag
  std::string outline;  // to_json_text_without_resources of the bundle written
  // The outline as read, after the first read from memory (the outline then wiped): the state
  // reads it more than once per run.
  std::optional<PendingBundle> read;

  ~WrittenPending() { crypto::wipe(outline); }
};

std::mutex written_mutex;
std::unique_ptr<WrittenPending> written;  // guarded by written_mutex

text::Sha256Digest key_digest(const crypto::Key& key) {
  return text::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void forget_written(const fs::path& path) {
  std::lock_guard lock(written_mutex);
  if (written && written->path == path) written.reset();
}

using SealedEnds = std::array<char, crypto::kNonceBytes + crypto::kTagBytes>;

// The nonce and the tag of sealed bytes (always at least their size).
SealedEnds ends_of(std::string_view sealed) {
  SealedEnds ends{};
  std::memcpy(ends.data(), sealed.data(), crypto::kNonceBytes);
  std::memcpy(ends.data() + crypto::kNonceBytes, sealed.data() + sealed.size() - crypto::kTagBytes,
              crypto::kTagBytes);
  return ends;
}

void remember_written(const fs::path& path, std::string vault_id,
                      const text::Sha256Digest& key_digest, const SealedEnds& ends,
                      std::string outline) {
  auto entry = std::make_unique<WrittenPending>();
  entry->outline = std::move(outline);
  struct stat meta;
  if (::stat(path.c_str(), &meta) != 0) return;
  entry->path = path;
  entry->stamp = FileStamp::of(meta);
  entry->vault_id = std::move(vault_id);
  entry->key_digest = key_digest;
  entry->ends = ends;
  std::lock_guard lock(written_mutex);
  written = std::move(entry);
}

// The bundle without resources from the remembered write, when the file at `path` is still
// that write under this key and vault id; none otherwise.
std::optional<PendingBundle> remembered_pending(state::AppState& st, const crypto::Key& key,
                                                const fs::path& path) {
  std::lock_guard lock(written_mutex);
  if (!written || written->path != path || written->key_digest != key_digest(key)) return {};
  auto fd = platform::open_fd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return {};
  struct stat meta;
  if (::fstat(fd->get(), &meta) != 0 || !(FileStamp::of(meta) == written->stamp)) return {};
  std::array<char, crypto::kNonceBytes + crypto::kTagBytes> ends{};
  auto head = platform::read_at(fd->get(), ends.data(), crypto::kNonceBytes, 0);
  auto tail = platform::read_at(fd->get(), ends.data() + crypto::kNonceBytes, crypto::kTagBytes,
                                static_cast<uint64_t>(meta.st_size) - crypto::kTagBytes);
  if (!head || *head != crypto::kNonceBytes || !tail || *tail != crypto::kTagBytes ||
      ends != written->ends)
    return {};
  auto vault_id = keyed_vault_id(st);
  if (!vault_id || *vault_id != written->vault_id) return {};
  if (!written->read) {
    auto record = json::read_record<PendingBundleWithoutResources>(written->outline);
    if (!record) return {};
    written->read = std::move(static_cast<PendingBundle&>(*record));
    crypto::wipe(written->outline);
  }
  return written->read;
}

template <class T>
std::string record_text(const T& record) {
  if constexpr (std::is_same_v<T, domains::RevisionManifest>) {
    return domains::to_json_text(record);
  } else {
    return to_json_text(record);
  }
}

template <class T>
Status store_encrypted(state::AppState& st, const crypto::Key& key, std::string_view purpose,
                       const fs::path& path, const T& record) {
  std::string text = record_text(record);
  if (auto s = check_local_state_size(text); !s) return s;
  auto vault_id = keyed_vault_id(st);
  if (!vault_id) return fail(std::move(vault_id.error()));
  auto sealed = crypto::encrypt_with_key(key, purpose, *vault_id, text);
  crypto::wipe(text);
  if (!sealed) return fail(std::move(sealed.error()));
  return atomic_write(path, *sealed);
}

}  // namespace

fs::path local_path(const state::AppState& st, std::string_view name) {
  return st.data_root / kLocalStateFolder / fs::path(std::string(name));
}

Result<fs::path> recovery_path(const state::AppState& st, std::string_view name) {
  const bool safe = name.size() >= 9 && name.starts_with("recovery-") && name.ends_with(".bin") &&
                    name.find('/') == std::string_view::npos &&
                    name.find('\\') == std::string_view::npos &&
                    name.find("..") == std::string_view::npos;
  if (!safe) return fail("CONFIG_SYNC_INVALID", "local recovery filename is unsafe");
  return local_path(st, name);
}

Status check_local_state_size(std::string_view json_text) {
  if (json_text.size() + kSealOverhead > kMaxLocalStateBytes) return fail(too_large());
  return {};
}

Status check_local_state_size(const PendingBundle& bundle) {
  // Measured, not written out: the resources of a large bundle are most of its many MiB.
  if (json_text_size(bundle) + kSealOverhead > kMaxLocalStateBytes) return fail(too_large());
  return {};
}

Status check_local_state_size(const BundleOutline& outline,
                              const std::map<std::string, std::vector<uint8_t>>& resources) {
  if (outline.text.size() + resources_json_size(resources) + kSealOverhead > kMaxLocalStateBytes)
    return fail(too_large());
  return {};
}

template <class T>
Result<std::optional<T>> load_encrypted(state::AppState& st, const crypto::Key& key,
                                        std::string_view purpose, const fs::path& path) {
  struct stat meta;
  if (::stat(path.c_str(), &meta) != 0) return std::optional<T>();
  // The size is known before reading, so a refused file is never read into memory.
  if (static_cast<uint64_t>(meta.st_size) > kMaxLocalStateBytes) return fail(too_large());
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path.string()));
  if (bytes->size() > kMaxLocalStateBytes) return fail(too_large());
  auto vault_id = keyed_vault_id(st);
  if (!vault_id) return fail(std::move(vault_id.error()));
  auto plain = crypto::decrypt_with_key(key, purpose, *vault_id, *bytes);
  if (!plain) return fail(std::move(plain.error()));
  auto record = json::read_record<T>(*plain);
  crypto::wipe(*plain);
  if (!record) return fail(std::move(record.error()).context("decode local sync state"));
  return std::optional<T>(std::move(*record));
}

template Result<std::optional<PendingBundle>> load_encrypted<PendingBundle>(
    state::AppState&, const crypto::Key&, std::string_view, const fs::path&);
template Result<std::optional<domains::RevisionManifest>>
load_encrypted<domains::RevisionManifest>(state::AppState&, const crypto::Key&, std::string_view,
                                          const fs::path&);
template Result<std::optional<PendingBundleWithoutResources>>
load_encrypted<PendingBundleWithoutResources>(state::AppState&, const crypto::Key&,
                                              std::string_view, const fs::path&);
template Result<std::optional<AppliedVersions>> load_encrypted<AppliedVersions>(state::AppState&,
                                                                                const crypto::Key&,
                                                                                std::string_view,
                                                                                const fs::path&);
template Result<std::optional<RecoveryPoint>> load_encrypted<RecoveryPoint>(state::AppState&,
                                                                            const crypto::Key&,
                                                                            std::string_view,
                                                                            const fs::path&);

Result<std::optional<PendingBundle>> load_pending(state::AppState& st, const crypto::Key& key) {
  return load_encrypted<PendingBundle>(st, key, kPurposePending, local_path(st, kPendingFile));
}

Result<std::optional<PendingBundle>> load_pending_without_resources(state::AppState& st,
                                                                    const crypto::Key& key) {
  const fs::path path = local_path(st, kPendingFile);
  if (auto remembered = remembered_pending(st, key, path)) return remembered;
  auto got = load_encrypted<PendingBundleWithoutResources>(st, key, kPurposePending, path);
  if (!got) return fail(std::move(got.error()));
  if (!*got) return std::optional<PendingBundle>();
  return std::optional<PendingBundle>(std::move(static_cast<PendingBundle&>(**got)));
}

Status store_pending(state::AppState& st, const crypto::Key& key, const PendingBundle& bundle) {
  return store_pending(st, key, outline_of(bundle), bundle.resources);
}

namespace {

// The sealed bytes of the pending file for the bundle outlined by `outline` with `resources`
// (checked against the size limit by the caller).
Result<std::string> seal_pending(const crypto::Key& key, std::string_view vault_id,
                                 const BundleOutline& outline,
                                 const std::map<std::string, std::vector<uint8_t>>& resources) {
  std::string text = to_json_text(outline, resources);
  auto sealed = crypto::encrypt_with_key(key, kPurposePending, vault_id, text);
  crypto::wipe(text);
  return sealed;
}

}  // namespace

Status store_pending(state::AppState& st, const crypto::Key& key, BundleOutline outline,
                     const std::map<std::string, std::vector<uint8_t>>& resources) {
  const fs::path path = local_path(st, kPendingFile);
  struct Wipe {
    std::string& text;
    ~Wipe() { crypto::wipe(text); }  // a moved-from text is empty
  } wipe_outline{outline.text};
  if (auto s = check_local_state_size(outline, resources); !s) return s;
  auto vault_id = keyed_vault_id(st);
  if (!vault_id) return fail(std::move(vault_id.error()));
  auto sealed = seal_pending(key, *vault_id, outline, resources);
  if (!sealed) return fail(std::move(sealed.error()));
  forget_written(path);
  if (auto s = atomic_write(path, *sealed); !s) return s;
  remember_written(path, std::move(*vault_id), key_digest(key), ends_of(*sealed),
                   std::move(outline.text));
  return {};
}

namespace {

// The thread of the pending writes and size checks. One of its own: on the shared blocking pool
// the work could queue behind long file-tool work while the caller waits for it.
runtime::BlockingPool& pending_pool() {
  static runtime::BlockingPool pool(1, "velt-cspending");
  return pool;
}

}  // namespace

std::unique_ptr<SizeCheck> SizeCheck::start(const PendingBundle& bundle) {
  std::unique_ptr<SizeCheck> check(new SizeCheck());
  check->answer_ = pending_pool().submit([&bundle] { return check_local_state_size(bundle); });
  return check;
}

SizeCheck::~SizeCheck() { (void)wait(); }

Status SizeCheck::wait() {
  if (!status_) {
    std::optional<Status> got = answer_.recv(nullptr);
    status_ = got ? std::move(*got) : fail_text("size check ended without a result");
  }
  return *status_;
}

// The write of a PendingWrite, and what commit needs of it.
struct PendingWrite::Job {
  struct Written {
    platform::Replacement file;
    SealedEnds ends{};
  };
  fs::path path;
  std::string vault_id;
  crypto::Key key{};  // a copy of the caller's, wiped with the job
  text::Sha256Digest key_digest{};
  BundleOutline outline;  // read by the write; then the memory's text, or wiped
  runtime::OneShotReceiver<Result<Written>> written;
  std::optional<Result<Written>> outcome;  // once received (a dropped file is removed with it)
  bool received = false;
  bool committed = false;

  // The write's outcome, waited for once; none when the write ended without one.
  Result<Written>* receive() {
    if (!received) {
      received = true;
      outcome = written.recv(nullptr);
    }
    return outcome ? &*outcome : nullptr;
  }

  ~Job() {
    // The write reads this object and the caller's data: it must have ended first.
    (void)receive();
    crypto::wipe(outline.text);
    crypto::wipe(key);
  }
};

PendingWrite::PendingWrite(std::unique_ptr<Job> job) : job_(std::move(job)) {}
PendingWrite::~PendingWrite() = default;

Result<std::unique_ptr<PendingWrite>> PendingWrite::start(state::AppState& st,
                                                          const crypto::Key& key,
                                                          BundleOutline outline,
                                                          const Resources& resources) {
  // Held so that a text never handed to the write (the start failed) is wiped all the same.
  struct Held {
    BundleOutline outline;
    ~Held() { crypto::wipe(outline.text); }  // a moved-from text is empty
  };
  auto held = std::make_shared<Held>();
  held->outline = std::move(outline);
  return start(
      st, key, [held]() -> Result<BundleOutline> { return std::move(held->outline); }, resources);
}

Result<std::unique_ptr<PendingWrite>> PendingWrite::start(state::AppState& st,
                                                          const crypto::Key& key,
                                                          OutlineMaker outline,
                                                          const Resources& resources) {
  auto job = std::make_unique<Job>();
  auto vault_id = keyed_vault_id(st);
  if (!vault_id) return fail(std::move(vault_id.error()));
  job->path = local_path(st, kPendingFile);
  job->vault_id = std::move(*vault_id);
  job->key = key;
  job->key_digest = key_digest(key);
  Job* j = job.get();
  j->written =
      pending_pool().submit([j, make = std::move(outline), &resources]() -> Result<Job::Written> {
        auto made = make();
        if (!made) return fail(std::move(made.error()));
        j->outline = std::move(*made);
        TRY(check_local_state_size(j->outline, resources));
        auto sealed = seal_pending(j->key, j->vault_id, j->outline, resources);
        if (!sealed) return fail(std::move(sealed.error()));
        auto file = prepare_replacement(j->path, *sealed);
        if (!file) return fail(std::move(file.error()));
        return Job::Written{std::move(*file), ends_of(*sealed)};
      });
  return std::unique_ptr<PendingWrite>(new PendingWrite(std::move(job)));
}

Status PendingWrite::wait() {
  Result<Job::Written>* done = job_->receive();
  if (!done) return fail_text("pending bundle write ended without a result");
  if (!*done) return fail(done->error());
  return {};
}

Status PendingWrite::commit() {
  Job& j = *job_;
  if (j.committed) return fail_text("pending bundle write already committed");
  j.committed = true;
  Result<Job::Written>* done = j.receive();
  if (!done) return fail_text("pending bundle write ended without a result");
  if (!*done) return fail(std::move(done->error()));
  forget_written(j.path);
  if (auto s = install_replacement((*done)->file, j.path); !s) return s;
  remember_written(j.path, std::move(j.vault_id), j.key_digest, (*done)->ends,
                   std::move(j.outline.text));
  return {};
}

Result<std::unique_ptr<PendingWrite>> start_staged_ahead(
    state::AppState& st, const crypto::Key& key, const PendingBundle& bundle,
    const std::map<std::string, std::vector<uint8_t>>& resources) {
  const bool waits = std::any_of(bundle.approvals.begin(), bundle.approvals.end(),
                                 [](const PendingApproval& a) { return !a.approved; });
  if (!waits) return std::unique_ptr<PendingWrite>();
  return PendingWrite::start(
      st, key,
      [&bundle]() -> Result<BundleOutline> {
        std::vector<PendingApproval> waiting;
        for (const auto& a : bundle.approvals)
          if (!a.approved) waiting.push_back(a);
        return staged_outline_of(bundle, waiting);
      },
      resources);
}

void remove_stale_pending_writes(state::AppState& st) {
  const fs::path folder = local_path(st, "");
  auto listing = platform::list_dir(folder);
  if (!listing) return;
  const std::string prefix = "." + std::string(kPendingFile) + ".";
  for (const auto& e : listing->entries) {
    if (e.name.size() > prefix.size() + 4 && e.name.starts_with(prefix) && e.name.ends_with(".tmp"))
      (void)platform::remove_file(folder / e.name);
  }
}

Status clear_pending(state::AppState& st) {
  const fs::path path = local_path(st, kPendingFile);
  forget_written(path);
  return platform::remove_file(path);
}

Result<std::optional<domains::RevisionManifest>> load_base(state::AppState& st,
                                                           const crypto::Key& key) {
  return load_encrypted<domains::RevisionManifest>(st, key, kPurposeBase,
                                                   local_path(st, kBaseFile));
}

Status store_base(state::AppState& st, const crypto::Key& key,
                  const domains::RevisionManifest& manifest) {
  return store_encrypted(st, key, kPurposeBase, local_path(st, kBaseFile), manifest);
}

Result<AppliedVersions> load_applied(state::AppState& st, const crypto::Key& key) {
  auto got =
      load_encrypted<AppliedVersions>(st, key, kPurposeApplied, local_path(st, kAppliedFile));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return AppliedVersions{};
  normalise(**got);
  return std::move(**got);
}

Status store_applied(state::AppState& st, const crypto::Key& key, const AppliedVersions& applied) {
  const fs::path path = local_path(st, kAppliedFile);
  if (applied.entries.empty()) return platform::remove_file(path);
  return store_encrypted(st, key, kPurposeApplied, path, applied);
}

Result<std::string> create_recovery_point(state::AppState& st, StoredConfig& config,
                                          const crypto::Key& key,
                                          const std::optional<domains::RevisionManifest>& base,
                                          const domains::LocalSnapshot& snapshot) {
  std::string name = "recovery-" + text::new_uuid_v4() + ".bin";
  RecoveryPoint point;
  point.created_at = db::now_rfc3339_offset();
  point.base = base;
  point.snapshot = snapshot;
  auto path = recovery_path(st, name);
  if (!path) return fail(std::move(path.error()));
  TRY(store_encrypted(st, key, kPurposeRecovery, *path, point));
  config.recovery_points.push_back(name);
  while (config.recovery_points.size() > kMaxRecoveryPoints) {
    std::string oldest = std::move(config.recovery_points.front());
    config.recovery_points.erase(config.recovery_points.begin());
    auto old_path = recovery_path(st, oldest);
    if (!old_path) continue;
    TRY(platform::remove_file(*old_path));
  }
  return name;
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  forget_written(path);
  auto file = prepare_replacement(path, bytes);
  if (!file) return fail(std::move(file.error()));
  return install_replacement(*file, path);
}

}  // namespace config_sync::engine
