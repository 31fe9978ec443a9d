#include "config_sync/engine/config_store.h"

#include <utility>

#include "config_sync/vault.h"
#include "common/network_policy.h"

namespace config_sync::engine {

Result<std::optional<StoredConfig>> load_config(state::AppState& st) {
  auto stored = st.db.kv_get(kConfigNamespace, kConfigKey);
  if (!stored) return fail(std::move(stored.error()).context("read config sync settings"));
  if (!*stored) return std::optional<StoredConfig>();
  auto config = decode_config(**stored);
  if (!config) return fail(std::move(config.error()));
  return std::optional<StoredConfig>(std::move(*config));
}

Status save_config(state::AppState& st, const StoredConfig& config) {
  return st.db.kv_set(kConfigNamespace, kConfigKey, to_value(config));
}

Result<std::string> keyed_vault_id(state::AppState& st) {
  auto config = load_config(st);
  if (!config) return fail(std::move(config.error()));
  if (!*config) return fail("CONFIG_SYNC_LOCKED", "sync is not configured");
  return std::move((*config)->vault_id);
}

Result<std::optional<crypto::Key>> local_vault_key(state::AppState& st,
                                                   const StoredConfig& config) {
  auto stored = st.secrets.get(vault_key_ref(config.vault_id));
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<crypto::Key>();
  auto key = crypto::vault_key_from_b64(**stored);
  crypto::wipe(**stored);
  if (!key) return fail(std::move(key.error()));
  std::optional<crypto::Key> out(*key);
  crypto::wipe(*key);
  return out;
}

Result<std::string> webdav_password(state::AppState& st, const StoredConfig& config) {
  if (config.username.empty()) return std::string();
  auto stored = st.secrets.get(kWebDavPasswordRef);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail("CONFIG_SYNC_LOCKED", "WebDAV app password is not available");
  return std::move(**stored);
}

Result<transport::WebDavTransport> transport_with_password(const StoredConfig& config,
                                                           std::string app_password) {
  transport::WebDavConfig wc;
  wc.endpoint = config.endpoint;
  wc.username = config.username;
  wc.directory = config.directory;
  wc.app_password = std::move(app_password);
  wc.missing_object_status = config.missing_object_status;
  // Read now, not when the record was made: the policy may change between syncs.
  wc.allow_insecure_http = network_policy::relaxed();
  auto t = transport::WebDavTransport::create(wc);
  crypto::wipe(wc.app_password);
  return t;
}

}  // namespace config_sync::engine
