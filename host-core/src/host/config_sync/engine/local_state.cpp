#include "config_sync/engine/local_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "config_sync/engine/config_store.h"
#include "platform/file.h"
#include "platform/fd.h"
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
  return check_local_state_size(to_json_text(bundle));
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
template Result<std::optional<RecoveryPoint>> load_encrypted<RecoveryPoint>(state::AppState&,
                                                                            const crypto::Key&,
                                                                            std::string_view,
                                                                            const fs::path&);

Result<std::optional<PendingBundle>> load_pending(state::AppState& st, const crypto::Key& key) {
  return load_encrypted<PendingBundle>(st, key, kPurposePending, local_path(st, kPendingFile));
}

Result<std::optional<PendingBundle>> load_pending_without_resources(state::AppState& st,
                                                                    const crypto::Key& key) {
  auto got = load_encrypted<PendingBundleWithoutResources>(st, key, kPurposePending,
                                                           local_path(st, kPendingFile));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return std::optional<PendingBundle>();
  return std::optional<PendingBundle>(std::move(static_cast<PendingBundle&>(**got)));
}

Status store_pending(state::AppState& st, const crypto::Key& key, const PendingBundle& bundle) {
  return store_encrypted(st, key, kPurposePending, local_path(st, kPendingFile), bundle);
}

Status clear_pending(state::AppState& st) {
  return platform::remove_file(local_path(st, kPendingFile));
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
  if (auto s = store_encrypted(st, key, kPurposeRecovery, *path, point); !s) {
    return fail(std::move(s.error()));
  }
  config.recovery_points.push_back(name);
  while (config.recovery_points.size() > kMaxRecoveryPoints) {
    std::string oldest = std::move(config.recovery_points.front());
    config.recovery_points.erase(config.recovery_points.begin());
    auto old_path = recovery_path(st, oldest);
    if (!old_path) continue;
    if (auto s = platform::remove_file(*old_path); !s) return fail(std::move(s.error()));
  }
  return name;
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return fail_text("config sync path has no parent");
  const fs::path folder = path.parent_path();
  if (auto s = make_state_folder(folder); !s) return s;
  std::string file_name = path.has_filename()
                              ? text::to_utf8_lossy(path.filename().native())
                              : std::string("state");
  const fs::path temporary = folder / ("." + file_name + "." + text::new_uuid_v4() + ".tmp");
  auto replaced = platform::replace_file(path, bytes, platform::Durability::kDurable,
                                         {.temporary = temporary, .permissions = 0600});
  if (!replaced) {
    Error e = std::move(replaced.error());
    if (e.message.starts_with("replace ")) return fail(std::move(e));
    return fail(std::move(e).context("write " + temporary.string()));
  }
  if (auto s = platform::sync_dir(folder); !s) {
    return fail(std::move(s.error()).context("sync " + folder.string()));
  }
  return {};
}

}  // namespace config_sync::engine
