#include "config_sync/engine/config_store.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "config_sync/vault.h"
#include "json/reader.h"
#include "common/network_policy.h"

namespace config_sync::engine {

namespace {
constexpr std::string_view kReadContext = "read config sync settings";
}  // namespace

Result<ConfigRead> read_config(state::AppState& st) {
  auto text = st.db.kv_get_text(kConfigNamespace, kConfigKey);
  ConfigRead out;
  if (!text && text.error().code == db::model::kUnreadableValue) {
    // A value of another type than text is as unreadable as a damaged text.
    out.unreadable = std::move(text.error()).context(std::string(kReadContext));
    return out;
  }
  if (!text) return fail(std::move(text.error()).context(std::string(kReadContext)));
  if (!*text) return out;
  // The strict reader's description names the damage and its place, never the stored text (the
  // JSON library's own quotes the last token it read, and this goes to the log and lastError).
  auto parsed = ::json::parse(**text);
  if (!parsed) {
    out.unreadable =
        err("parse error: " + parsed.error().message).context(std::string(kReadContext));
    return out;
  }
  json::Value value = std::move(*parsed);
  auto config = decode_config(value);
  if (config) {
    out.config = std::move(*config);
    return out;
  }
  out.unreadable = std::move(config.error());
  if (value.is_object()) {
    auto id = value.find("vaultId");
    if (id != value.end() && id->is_string()) out.named_vault_id = id->get<std::string>();
  }
  return out;
}

Result<std::optional<StoredConfig>> load_config(state::AppState& st) {
  auto read = read_config(st);
  if (!read) return fail(std::move(read.error()));
  if (read->unreadable) return fail(std::move(*read->unreadable));
  return std::move(read->config);
}

std::string unreadable_text(const Error& why) {
  std::string out = "stored sync configuration cannot be read: " + shown_text(why);
  if (why.os_errno == 0 && why.sqlite_code == 0)
    for (const std::string& cause : why.causes) out += ": " + cause;
  return out;
}

Result<std::string> set_aside_config(state::AppState& st, const Error& why) {
  auto kept = st.db.kv_set_aside(kConfigNamespace, kConfigKey, "unreadable");
  if (!kept) {
    return fail(std::move(kept.error()).context("set aside the stored sync configuration"));
  }
  spdlog::warn(
      "stored sync configuration cannot be read; kept aside, and sync counts as not configured "
      "ns={} key={} kept_as={} reason={}",
      kConfigNamespace, kConfigKey, *kept, unreadable_text(why));
  return kept;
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
