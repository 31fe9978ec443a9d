// getState, pause, unlock and disconnect, the shared lock holder and parameter readers.
#include "config_sync/engine/handlers.h"

#include <filesystem>
#include <span>
#include <system_error>

#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers_internal.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/public_state.h"
#include "platform/file.h"
#include "text/base64.h"

namespace config_sync::engine::handlers {

namespace {

// The handle is copied under the state lock; the state is released before the wait, so a long
// holder of the sync lock never keeps the state locked.
std::shared_ptr<runtime::FairMutex> sync_mutex_of(const state::SharedStateHandle& state) {
  auto st = state->lock();
  return st->config_sync_lock;
}

}  // namespace

SyncLockHold::SyncLockHold(const state::SharedStateHandle& state)
    : mutex_(sync_mutex_of(state)), lock_(*mutex_) {}

std::optional<std::string> string_param(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_param(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Result<StoredConfig> require_config(state::AppState& st) {
  auto loaded = load_config(st);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail("CONFIG_SYNC_INVALID", "sync is not configured");
  return std::move(**loaded);
}

Status require_unlocked(state::AppState& st, StoredConfig& config, crypto::Key& key) {
  auto stored = require_config(st);
  if (!stored) return fail(std::move(stored.error()));
  config = std::move(*stored);
  auto local = local_vault_key(st, config);
  if (!local) return fail(std::move(local.error()));
  if (!*local) return fail("CONFIG_SYNC_LOCKED", "backup vault is locked");
  key = **local;
  crypto::wipe(**local);
  return {};
}

Status store_vault_key(state::AppState& st, std::string_view vault_id, const crypto::Key& key) {
  std::string encoded = text::base64_encode(std::span<const uint8_t>(key.data(), key.size()));
  auto stored = st.secrets.set(vault_key_ref(vault_id), encoded);
  crypto::wipe(encoded);
  if (!stored) return fail(std::move(stored.error()));
  return {};
}

Result<json::Value> get_state(const state::SharedStateHandle& state, SyncModel& model) {
  auto st = state->lock();
  return public_state(*st, model);
}

Result<json::Value> pause(const state::SharedStateHandle& state, const json::Value& params,
                          SyncModel& model) {
  const bool paused = bool_param(params, "paused").value_or(true);
  SyncLockHold hold(state);
  auto st = state->lock();
  auto config = require_config(*st);
  if (!config) return fail(std::move(config.error()));
  config->paused = paused;
  TRY(save_config(*st, *config));
  return public_state(*st, model);
}

Result<json::Value> unlock(const state::SharedStateHandle& state, const json::Value& params,
                           SyncModel& model) {
  SyncLockHold hold(state);
  const std::optional<std::string> password = string_param(params, "backupPassword");
  if (!password) return fail("CONFIG_SYNC_INVALID", "backup password is required");
  auto st = state->lock();
  auto config = require_config(*st);
  if (!config) return fail(std::move(config.error()));
  // The key derivation runs under the state lock: unlocking is rare and short requests wait.
  auto key = crypto::unlock_vault(config->vault_header, *password);
  if (!key) return fail(std::move(key.error()));
  KeyWipe wipe_key{*key};
  TRY(store_vault_key(*st, config->vault_id, *key));
  return public_state(*st, model);
}

Result<json::Value> disconnect(const state::SharedStateHandle& state, SyncModel& model) {
  SyncLockHold hold(state);
  auto st = state->lock();
  auto read = read_config(*st);
  if (!read) return fail(std::move(read.error()));
  if (read->config || read->unreadable) {
    TRY(st->secrets.remove(kWebDavPasswordRef));
    // An unreadable value may still name its vault; its key goes as a readable one's would.
    const std::optional<std::string> vault_id =
        read->config ? std::optional<std::string>(read->config->vault_id) : read->named_vault_id;
    if (vault_id) TRY(st->secrets.remove(vault_key_ref(*vault_id)));
    if (read->unreadable) {
      // Kept, not deleted: it may hold what the user wants back, and nothing reads it again.
      auto kept = set_aside_config(*st, *read->unreadable);
      if (!kept) return fail(std::move(kept.error()));
    } else {
      TRY(st->db.kv_delete(kConfigNamespace, kConfigKey));
    }
    // Recovery points stay: they are this device's copies of its configuration before a
    // restore, and outlive the connection on purpose.
    for (std::string_view name : {kBaseFile, kAppliedFile, kPendingFile}) {
      const std::filesystem::path path = local_path(*st, name);
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(path, ec);
      // No such file, or its status cannot be read: nothing to remove.
      if (ec || status.type() == std::filesystem::file_type::not_found) continue;
      TRY(platform::remove_file(path));
    }
  }
  return public_state(*st, model);
}

}  // namespace config_sync::engine::handlers
