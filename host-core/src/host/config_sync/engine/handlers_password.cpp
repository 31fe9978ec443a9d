// configSync.changePassword: the vault key rewrapped under a new backup password, on the server
// and in the stored configuration.
#include <optional>
#include <string>
#include <utility>

#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/handlers_internal.h"
#include "config_sync/engine/public_state.h"
#include "text/chars.h"

namespace config_sync::engine::handlers {

Result<json::Value> change_password(const state::SharedStateHandle& state,
                                    const json::Value& params, SyncModel& model) {
  SyncLockHold hold(state);
  std::optional<std::string> current = string_param(params, "currentPassword");
  if (!current) return fail("CONFIG_SYNC_INVALID", "current backup password is required");
  TextWipe wipe_current{*current};
  std::optional<std::string> next = string_param(params, "newPassword");
  if (!next) return fail("CONFIG_SYNC_INVALID", "new backup password is required");
  TextWipe wipe_next{*next};
  if (text::char_count(*next) < kMinBackupPasswordChars) {
    return fail("CONFIG_SYNC_INVALID", "new backup password must be at least 8 characters");
  }

  StoredConfig config;
  crypto::Key key{};
  KeyWipe wipe_key{key};
  std::string app_password;
  TextWipe wipe_app{app_password};
  {
    auto st = state->lock();
    auto loaded = require_config(*st);
    if (!loaded) return fail(std::move(loaded.error()));
    config = std::move(*loaded);
    auto opened = crypto::unlock_vault(config.vault_header, *current);
    if (!opened) return fail(std::move(opened.error()));
    key = *opened;
    crypto::wipe(*opened);
    auto password = webdav_password(*st, config);
    if (!password) return fail(std::move(password.error()));
    app_password = std::move(*password);
  }

  auto dav = transport_with_password(config, app_password);
  if (!dav) return fail(std::move(dav.error()));

  auto found = dav->get(kHeaderObject);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("CONFIG_SYNC_REMOTE", "remote vault header is missing");
  auto remote_header =
      with_context(crypto::read_vault_header((*found)->body), "decode remote vault header");
  if (!remote_header) return fail(std::move(remote_header.error()));
  if (remote_header->vault_id != config.vault_id) {
    return fail("CONFIG_SYNC_CONFLICT", "selected WebDAV directory belongs to another vault");
  }
  {
    auto remote_key = crypto::unlock_vault(*remote_header, *current);
    if (!remote_key) return fail(std::move(remote_key.error()));
    KeyWipe wipe_remote{*remote_key};
    if (*remote_key != key) {
      return fail("CONFIG_SYNC_CONFLICT", "local and remote vault keys do not match");
    }
  }

  auto rewrapped = crypto::rewrap_vault(*remote_header, key, *next);
  if (!rewrapped) return fail(std::move(rewrapped.error()));
  const std::string body = crypto::to_json_text(*rewrapped);

  if (config.remote_mode == RemoteMode::AppendOnly) {
    TRY(dav->put_unconditional(kHeaderObject, body));
  } else {
    // Only a header unchanged since it was read may be replaced: another device changing the
    // password at the same time must not be overwritten silently.
    if (!(*found)->etag) {
      return fail("CONFIG_SYNC_UNSUPPORTED", "remote vault header does not expose a strong ETag");
    }
    auto replaced = dav->put_if_match(kHeaderObject, body, *(*found)->etag);
    if (!replaced) return fail(std::move(replaced.error()));
    if (!*replaced) {
      return fail("CONFIG_SYNC_CONFLICT", "remote vault header changed while changing password");
    }
  }

  auto back = dav->get(kHeaderObject);
  if (!back) return fail(std::move(back.error()));
  if (!*back) {
    return fail("CONFIG_SYNC_REMOTE", "remote vault header disappeared after password change");
  }
  auto written = crypto::read_vault_header((*back)->body);
  if (!written) return fail(std::move(written.error()));
  if (written->vault_id != config.vault_id) {
    return fail("CONFIG_SYNC_CONFLICT", "remote vault changed while changing password");
  }
  {
    auto reopened = crypto::unlock_vault(*written, *next);
    if (!reopened) return fail(std::move(reopened.error()));
    KeyWipe wipe_reopened{*reopened};
    if (*reopened != key) {
      return fail("CONFIG_SYNC_CONFLICT", "remote vault key changed while changing password");
    }
  }

  config.vault_header = std::move(*rewrapped);
  auto st = state->lock();
  TRY(save_config(*st, config));
  return public_state(*st, model);
}

}  // namespace config_sync::engine::handlers
