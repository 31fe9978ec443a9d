// configSync.test and configSync.configure, with the app-password choice and the adoption of
// the vault header found on the server.
#include <optional>
#include <string>
#include <utility>

#include "config_sync/engine/config_input.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/handlers_internal.h"
#include "config_sync/engine/public_state.h"
#include "config_sync/engine/remote.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"

namespace config_sync::engine::handlers {

namespace {

constexpr std::string_view kVaultCollection = "vault";

Error missing_app_password() {
  return err("CONFIG_SYNC_AUTH", "enter the WebDAV app password for this server and account");
}

// The remote header read back after this device (or another one racing it) wrote it.
Result<crypto::VaultHeader> reread_header(const transport::WebDavTransport& dav) {
  auto again = dav.get(kHeaderObject);
  if (!again) return fail(std::move(again.error()));
  if (!*again) return fail("CONFIG_SYNC_REMOTE", "vault header disappeared during initialization");
  return crypto::read_vault_header((*again)->body);
}

}  // namespace

Result<std::string> connection_password(state::AppState& st,
                                        const std::optional<StoredConfig>& previous,
                                        std::string_view endpoint, std::string_view username,
                                        const json::Value& params) {
  if (username.empty()) return std::string();
  if (auto given = string_param(params, "appPassword")) {
    // An explicit empty password is a request to type one, never to reuse the stored one.
    if (given->empty()) return fail(missing_app_password());
    return std::move(*given);
  }
  // The stored password belongs to one server account; it is never sent anywhere else.
  if (previous && previous->endpoint == endpoint && previous->username == username) {
    auto stored = st.secrets.get(kWebDavPasswordRef);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored && !(*stored)->empty()) return std::move(**stored);
  }
  return fail(missing_app_password());
}

Status adopt_remote_vault(crypto::Key& key, StoredConfig& config, const crypto::VaultHeader& remote,
                          std::string_view backup_password) {
  if (!backup_password.empty()) {
    auto opened = crypto::unlock_vault(remote, backup_password);
    if (!opened) return fail(std::move(opened.error()));
    key = *opened;
    crypto::wipe(*opened);
    config.vault_id = remote.vault_id;
  } else if (remote.vault_id != config.vault_id) {
    return fail("CONFIG_SYNC_LOCKED", "enter the vault password to open this backup");
  }
  config.vault_header = remote;
  return {};
}

Result<json::Value> test(const state::SharedStateHandle& state, const json::Value& params) {
  StoredConfig probe_config;
  std::string app_password;
  TextWipe wipe_password{app_password};
  {
    auto st = state->lock();
    // A stored value that cannot be read supplies nothing: the params alone name the server.
    auto loaded = read_config(*st);
    if (!loaded) return fail(std::move(loaded.error()));
    const std::optional<StoredConfig>& stored = loaded->config;

    auto pick = [&](std::string_view key, std::string StoredConfig::*member) {
      std::optional<std::string> given = string_param(params, key);
      std::string chosen = given ? std::move(*given) : stored ? (*stored).*member : std::string();
      return std::string(text::trim(chosen));
    };
    const std::string endpoint = pick("endpoint", &StoredConfig::endpoint);
    const std::string username = pick("username", &StoredConfig::username);
    const std::string directory = pick("directory", &StoredConfig::directory);

    RemoteMode mode = stored ? stored->remote_mode : RemoteMode::Strict;
    if (auto given = string_param(params, "remoteMode")) {
      auto parsed = parse_remote_mode(*given);
      if (!parsed) return fail(std::move(parsed.error()));
      mode = *parsed;
    }

    auto password = connection_password(*st, stored, endpoint, username, params);
    if (!password) return fail(std::move(password.error()));
    app_password = std::move(*password);

    // A vault of its own, so that nothing about the real vault is needed or touched.
    auto vault_id = text::try_new_uuid_v4();
    if (!vault_id) return fail(std::move(vault_id.error()));
    auto vault = crypto::create_vault(kDryRunPassword, *vault_id);
    if (!vault) return fail(std::move(vault.error()));
    crypto::wipe(vault->vault_key);

    probe_config.format = std::string(kConfigFormat);
    probe_config.version = kConfigVersion;
    probe_config.endpoint = endpoint;
    probe_config.username = username;
    probe_config.directory = directory;
    probe_config.device_label = "test";
    probe_config.remote_mode = mode;
    probe_config.device_id = new_device_id();
    probe_config.vault_id = *vault_id;
    probe_config.vault_header = std::move(vault->header);
    const domains::CategorySelection defaults = domains::CategorySelection::all_selected();
    for (const auto& [name, on] : defaults.categories()) {
      probe_config.categories[name] = on;
    }
  }

  auto dav = transport_with_password(probe_config, app_password);
  if (!dav) return fail(std::move(dav.error()));
  auto report = dav->probe();
  if (!report) return fail(std::move(report.error()));
  // What each observation found, so that a user learns what the server lacks.
  json::Value found{{"directoryListing", report->directory_listing},
                    {"etags", report->strong_etags},
                    {"ifMatch", report->if_match ? json::Value(*report->if_match)
                                                 : json::Value(nullptr)},
                    {"ifNoneMatch", report->if_none_match}};
  return json::Value{{"appendOnly", report->directory_listing},
                     {"capabilities", std::move(found)},
                     {"conditionalWrites", report->conditional_writes},
                     {"ok", true}};
}

namespace {

// What configure carries from step to step. The backup password, the vault key and the app
// password are wiped when it ends.
struct Configuring {
  Configuring() = default;
  Configuring(const Configuring&) = delete;
  Configuring& operator=(const Configuring&) = delete;

  std::string password;  // the backup password, trimmed; empty when none was given
  TextWipe wipe_backup{password};
  bool app_password_given = false;
  std::optional<StoredConfig> previous;
  crypto::Key key{};
  KeyWipe wipe_key{key};
  StoredConfig config;
  std::string app_password;
  TextWipe wipe_app{app_password};
};

// The trimmed `backupPassword`, which must be empty or at least kMinBackupPasswordChars long.
// The given copy is wiped.
Status read_backup_password(const json::Value& params, Configuring& c) {
  if (auto given = string_param(params, "backupPassword")) {
    c.password = std::string(text::trim(*given));
    crypto::wipe(*given);
  }
  const size_t chars = text::char_count(c.password);
  if (chars > 0 && chars < kMinBackupPasswordChars) {
    return fail("CONFIG_SYNC_INVALID", "backup password must be at least 8 characters");
  }
  return {};
}

// The vault's key into `c.key`, and its header: a new vault for a first configuration with a
// password, the stored vault opened by the password, or the key kept on this device. The caller
// holds the state lock.
Result<crypto::VaultHeader> create_or_open_vault(state::AppState& st, Configuring& c) {
  crypto::VaultHeader header;
  if (!c.password.empty() && !c.previous) {
    auto vault_id = text::try_new_uuid_v4();
    if (!vault_id) return fail(std::move(vault_id.error()));
    auto vault = crypto::create_vault(c.password, *vault_id);
    if (!vault) return fail(std::move(vault.error()));
    c.key = vault->vault_key;
    crypto::wipe(vault->vault_key);
    header = std::move(vault->header);
  } else if (!c.password.empty()) {
    // A configured device keeps its vault: the password opens it, never recreates it.
    auto opened = crypto::unlock_vault(c.previous->vault_header, c.password);
    if (!opened) return fail(std::move(opened.error()));
    c.key = *opened;
    crypto::wipe(*opened);
    header = c.previous->vault_header;
  } else if (!c.previous) {
    return fail("CONFIG_SYNC_LOCKED", "enter the vault password to set up sync");
  } else {
    auto local = local_vault_key(st, *c.previous);
    if (!local) return fail(std::move(local.error()));
    if (!*local) return fail("CONFIG_SYNC_LOCKED", "backup vault is locked");
    c.key = **local;
    crypto::wipe(**local);
    header = c.previous->vault_header;
  }
  return header;
}

// Under the state lock: the stored configuration, the vault, the new configuration built from
// the params, and the app password to connect with. Stores nothing.
Status prepare_locally(const state::SharedStateHandle& state, const json::Value& params,
                       Configuring& c) {
  auto st = state->lock();
  // A stored value that cannot be read is no previous configuration: configuring starts afresh,
  // and the value is kept aside when the new one is stored.
  auto loaded = read_config(*st);
  if (!loaded) return fail(std::move(loaded.error()));
  c.previous = std::move(loaded->config);

  auto header = create_or_open_vault(*st, c);
  if (!header) return fail(std::move(header.error()));

  auto built = config_from_input(c.previous, params, std::move(*header));
  if (!built) return fail(std::move(built.error()));
  c.config = std::move(*built);

  auto chosen = connection_password(*st, c.previous, c.config.endpoint, c.config.username, params);
  if (!chosen) return fail(std::move(chosen.error()));
  c.app_password = std::move(*chosen);
  return {};
}

// Probes the server: it must prove what the chosen remote mode relies on. Records the status
// it answers for a missing object. No lock but the sync lock.
Status prove_remote_mode(Configuring& c) {
  auto probing = transport_with_password(c.config, c.app_password);
  if (!probing) return fail(std::move(probing.error()));
  auto report = probing->probe();
  if (!report) return fail(std::move(report.error()));
  if (c.config.remote_mode == RemoteMode::AppendOnly && !report->directory_listing) {
    return fail("CONFIG_SYNC_UNSUPPORTED",
                "WebDAV server did not prove append-only directory listing");
  }
  if (c.config.remote_mode == RemoteMode::Strict && !report->conditional_writes) {
    return fail("CONFIG_SYNC_UNSUPPORTED",
                "WebDAV server did not prove reliable conditional writes");
  }
  c.config.missing_object_status = report->missing_object_status;
  return {};
}

// Adopts the vault header found on the server, or places this vault's header there (joining the
// vault of a device that placed its header first). No lock but the sync lock.
Status place_vault_header(const transport::WebDavTransport& dav, Configuring& c) {
  TRY(dav.ensure_collection(kVaultCollection));
  auto found = dav.get(kHeaderObject);
  if (!found) return fail(std::move(found.error()));
  if (*found) {
    auto existing =
        with_context(crypto::read_vault_header((*found)->body), "decode remote vault header");
    if (!existing) return fail(std::move(existing.error()));
    if (c.previous && existing->vault_id != c.config.vault_id) {
      return fail("CONFIG_SYNC_CONFLICT", "selected WebDAV directory belongs to another vault");
    }
    return adopt_remote_vault(c.key, c.config, *existing, c.password);
  }
  if (c.config.remote_mode == RemoteMode::AppendOnly) {
    if (c.previous) {
      return fail("CONFIG_SYNC_CONFLICT",
                  "remote vault header is missing; compatibility mode will not reinitialize an "
                  "existing vault");
    }
    TRY(dav.put_unconditional(kHeaderObject, crypto::to_json_text(c.config.vault_header)));
    // Without conditional writes several devices may initialise at once; every one keeps the
    // header that survived.
    auto survivor = reread_header(dav);
    if (!survivor) return fail(std::move(survivor.error()));
    return adopt_remote_vault(c.key, c.config, *survivor, c.password);
  }
  auto created = dav.put_if_none(kHeaderObject, crypto::to_json_text(c.config.vault_header));
  if (!created) return fail(std::move(created.error()));
  if (*created) return {};
  // Another device placed its header first: join that vault.
  auto winner = reread_header(dav);
  if (!winner) return fail(std::move(winner.error()));
  return adopt_remote_vault(c.key, c.config, *winner, c.password);
}

// Under the state lock: the app password (removed for an empty username, kept unless a new one
// was given), the vault key and the configuration, in that order; then the public state.
Result<json::Value> store_configuration(const state::SharedStateHandle& state, const Configuring& c,
                                        SyncModel& model) {
  auto st = state->lock();
  if (c.config.username.empty()) {
    TRY(st->secrets.remove(kWebDavPasswordRef));
  } else if (c.app_password_given) {
    TRY(st->secrets.set(kWebDavPasswordRef, c.app_password));
  }
  TRY(store_vault_key(*st, c.config.vault_id, c.key));
  auto stored = read_config(*st);
  if (!stored) return fail(std::move(stored.error()));
  if (stored->unreadable) {
    auto kept = set_aside_config(*st, *stored->unreadable);
    if (!kept) return fail(std::move(kept.error()));
  }
  TRY(save_config(*st, c.config));
  return public_state(*st, model);
}

}  // namespace

Result<json::Value> configure(const state::SharedStateHandle& state, const json::Value& params,
                              SyncModel& model) {
  SyncLockHold hold(state);
  Configuring c;
  TRY(read_backup_password(params, c));
  c.app_password_given = string_param(params, "appPassword").has_value();
  TRY(prepare_locally(state, params, c));
  TRY(prove_remote_mode(c));

  // Built again so that the reads below honour the missing-object status just measured.
  auto dav = transport_with_password(c.config, c.app_password);
  if (!dav) return fail(std::move(dav.error()));
  TRY(place_vault_header(*dav, c));
  TRY(remote::ensure_remote_collections(*dav, c.config));
  return store_configuration(state, c, model);
}

}  // namespace config_sync::engine::handlers
