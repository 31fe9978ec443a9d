#include "config_sync/engine/stored_config.h"

#include <initializer_list>
#include <utility>

#include "config_sync/transport/errors.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace config_sync::engine {

namespace {

// The failure's code begins with one of `words`; a longer code of the same family
// ("CONFIG_SYNC_UNSUPPORTED_X") is recorded as its family is.
bool code_begins_with_any(const Error& e, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (e.code.starts_with(w)) return true;
  }
  return false;
}

// The server refused the account (401) or its access (403). A status error names these in its
// text ("401 Unauthorized"), and its code says the same; the status is asked as well so that
// the rule holds for any failure that reports such an answer.
bool refused_by_server(const Error& e) { return e.http_status == 401 || e.http_status == 403; }

// A stored time: RFC 3339 text with any offset.
Status read_time(json::Input& in, std::optional<db::Instant>& out) {
  std::string text;
  if (auto s = in.read_string(text); !s) return s;
  auto t = db::parse_rfc3339(text);
  if (!t) {
    return fail(in.error("invalid value: " + json::describe_unexpected(json::Value(text)) +
                         ", expected an RFC 3339 date and time"));
  }
  out = *t;
  return {};
}

json::Field<StoredConfig> time_field(std::string_view key,
                                     std::optional<db::Instant> StoredConfig::*member) {
  return json::custom<StoredConfig>(key, json::Presence::kOptional,
                                    [member](json::Input& in, StoredConfig& c) {
                                      return read_time(in, c.*member);
                                    });
}

Status read_remote_mode(json::Input& in, StoredConfig& c) {
  std::string text;
  if (auto s = in.read_string(text); !s) return s;
  auto mode = parse_remote_mode(text);
  if (!mode) {
    return fail(in.error("unknown variant `" + text + "`, expected `strict` or `appendOnly`"));
  }
  c.remote_mode = *mode;
  return {};
}

json::Value time_value(const std::optional<db::Instant>& t) {
  if (!t) return nullptr;
  return db::format_rfc3339_offset(*t);
}

json::Value text_value(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

}  // namespace

std::string_view remote_mode_name(RemoteMode mode) {
  return mode == RemoteMode::AppendOnly ? "appendOnly" : "strict";
}

Result<RemoteMode> parse_remote_mode(std::string_view text) {
  if (text == "strict") return RemoteMode::Strict;
  if (text == "appendOnly") return RemoteMode::AppendOnly;
  return fail("CONFIG_SYNC_INVALID", "unsupported WebDAV sync mode");
}

const json::RecordFields<StoredConfig>& json_record_fields(const StoredConfig*) {
  using C = StoredConfig;
  static const json::RecordFields<C> record_fields(
      "StoredConfig",
      {json::required("format", &C::format),
       json::required("version", &C::version),
       json::required("endpoint", &C::endpoint),
       json::required("username", &C::username),
       json::required("directory", &C::directory),
       json::required("deviceLabel", &C::device_label),
       json::custom<C>("remoteMode", json::Presence::kDefaulted, read_remote_mode),
       json::defaulted("deviceId", &C::device_id),
       json::optional("missingObjectStatus", &C::missing_object_status),
       json::required("categories", &C::categories),
       json::required("includeSecrets", &C::include_secrets),
       json::required("includeMemory", &C::include_memory),
       json::required("automaticSync", &C::automatic_sync),
       json::required("enabled", &C::enabled),
       json::required("paused", &C::paused),
       json::required("vaultId", &C::vault_id),
       json::required("vaultHeader", &C::vault_header),
       time_field("lastRunAt", &C::last_run_at),
       time_field("lastSuccessAt", &C::last_success_at),
       json::optional("lastRevisionId", &C::last_revision_id),
       json::optional("lastError", &C::last_error),
       json::optional("lastErrorCode", &C::last_error_code),
       json::optional("lastLocalDigest", &C::last_local_digest),
       time_field("localChangeSeenAt", &C::local_change_seen_at),
       json::defaulted("retryCount", &C::retry_count),
       time_field("nextRetryAt", &C::next_retry_at),
       json::defaulted("projectMappings", &C::project_mappings),
       json::defaulted("projectGroupMappings", &C::project_group_mappings),
       json::defaulted("dismissed", &C::dismissed),
       json::defaulted("pluginIntents", &C::plugin_intents),
       json::defaulted("recoveryPoints", &C::recovery_points)});
  return record_fields;
}

json::Value to_value(const StoredConfig& c) {
  json::Value v = json::Value::object();
  v["format"] = c.format;
  v["version"] = c.version;
  v["endpoint"] = c.endpoint;
  v["username"] = c.username;
  v["directory"] = c.directory;
  v["deviceLabel"] = c.device_label;
  v["remoteMode"] = std::string(remote_mode_name(c.remote_mode));
  v["deviceId"] = c.device_id;
  v["missingObjectStatus"] =
      c.missing_object_status ? json::Value(*c.missing_object_status) : json::Value(nullptr);
  v["categories"] = json::Value::object();
  for (const auto& [k, on] : c.categories) v["categories"][k] = on;
  v["includeSecrets"] = c.include_secrets;
  v["includeMemory"] = c.include_memory;
  v["automaticSync"] = c.automatic_sync;
  v["enabled"] = c.enabled;
  v["paused"] = c.paused;
  v["vaultId"] = c.vault_id;
  v["vaultHeader"] = crypto::to_value(c.vault_header);
  v["lastRunAt"] = time_value(c.last_run_at);
  v["lastSuccessAt"] = time_value(c.last_success_at);
  v["lastRevisionId"] = text_value(c.last_revision_id);
  v["lastError"] = text_value(c.last_error);
  v["lastErrorCode"] = text_value(c.last_error_code);
  v["lastLocalDigest"] = text_value(c.last_local_digest);
  v["localChangeSeenAt"] = time_value(c.local_change_seen_at);
  v["retryCount"] = c.retry_count;
  v["nextRetryAt"] = time_value(c.next_retry_at);
  v["projectMappings"] = json::Value::object();
  for (const auto& [k, folder] : c.project_mappings) v["projectMappings"][k] = folder;
  v["projectGroupMappings"] = json::Value::object();
  for (const auto& [k, roots] : c.project_group_mappings) v["projectGroupMappings"][k] = roots;
  v["dismissed"] = json::Value::object();
  for (const auto& [k, digest] : c.dismissed) v["dismissed"][k] = digest;
  v["pluginIntents"] = json::Value::object();
  for (const auto& [k, intent] : c.plugin_intents) v["pluginIntents"][k] = intent;
  v["recoveryPoints"] = c.recovery_points;
  return v;
}

Result<StoredConfig> decode_config(const json::Value& value) {
  auto config = with_context(json::read_record<StoredConfig>(value), "decode config sync settings");
  if (!config) return config;
  if (config->format != kConfigFormat || config->version != kConfigVersion)
    return fail("CONFIG_SYNC_UNSUPPORTED", "unsupported local sync settings");
  // A record written without an id gets one for this load only; it is kept once saved.
  if (!value.contains("deviceId")) config->device_id = new_device_id();
  return config;
}

domains::CategorySelection selection(const StoredConfig& config) {
  auto sel = domains::CategorySelection::all_selected();
  for (const auto& [name, on] : config.categories) sel.set(name, on);
  sel.set("credentials", config.include_secrets);
  sel.set("memory", config.include_memory);
  return sel;
}

std::string new_device_id() { return text::new_uuid_v4(); }

std::string vault_key_ref(std::string_view vault_id) {
  std::string ref = "secret:config-sync:";
  ref += vault_id;
  ref += ":vault-key";
  return ref;
}

void mark_error(StoredConfig& config, const Error& failure) {
  // Decided by the outermost failure alone: a failure wrapped under a context text has no code,
  // so it is recorded as "ERROR" whatever lies beneath it.
  std::string_view code;
  if (code_begins_with_any(failure, {"CONFIG_SYNC_UNSUPPORTED", "CONFIG_SYNC_REDIRECT"})) {
    code = kErrorUnsupportedServer;
  } else if (code_begins_with_any(failure, {"CONFIG_SYNC_CONFLICT"})) {
    code = kErrorConflict;
  } else if (code_begins_with_any(failure, {"CONFIG_SYNC_AUTH", "CONFIG_SYNC_PERMISSION",
                                            "CONFIG_SYNC_CRYPTO"}) ||
             refused_by_server(failure) || failure.auth_refused) {
    // auth_refused: a secret this device keeps could not be opened (its cipher's tag did not
    // match), so the password has to be entered again.
    code = kErrorAuthRequired;
  } else if (transport::remote_error_is_offline(failure)) {
    // The server could not be reached or is unwell for a while: an offline device, whatever
    // its text says.
    code = kErrorOffline;
  } else if (code_begins_with_any(failure, {"CONFIG_SYNC_LOCKED"})) {
    code = kErrorLocked;
  } else {
    code = kErrorOther;
  }
  config.last_error_code = std::string(code);
  // The outermost text alone is what the desktop shows; the causes beneath it stay out. Cut on a
  // character boundary; an ill-formed byte (which the stored JSON cannot carry) becomes one
  // U+FFFD, so the count of characters stays the same.
  config.last_error =
      text::to_utf8_lossy(text::clip_chars(failure.message, kMaxLastErrorChars));
}

void clear_error(StoredConfig& config) {
  config.last_error.reset();
  config.last_error_code.reset();
  config.next_retry_at.reset();
  config.retry_count = 0;
}

}  // namespace config_sync::engine
