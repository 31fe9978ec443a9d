// The stored sync configuration on a real database and secret store: its stored JSON form, the
// reader's rules, the device id, the mode names, the category selection, the two secrets, the
// transport built from it, and the error fields.
#include "config_sync/engine/stored_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/coded_errors.h"
#include "common/scripted_http.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine_fixture.h"
#include "config_sync/transport/errors.h"
#include "common/network_policy.h"
#include "text/base64.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace {

using namespace engine_test;

json::Value with(json::Value v, const std::string& key, json::Value value) {
  v[key] = std::move(value);
  return v;
}

json::Value without(json::Value v, const std::vector<std::string>& keys) {
  for (const auto& k : keys) v.erase(k);
  return v;
}

TEST_F(EngineState, SavedRecordHasAllKeysSortedAndNullsAndRoundTrips) {
  const std::vector<std::string> sorted_keys = {
      "automaticSync",   "categories",        "deviceId",           "deviceLabel",
      "directory",       "dismissed",         "enabled",            "endpoint",
      "format",          "includeMemory",     "includeSecrets",     "lastError",
      "lastErrorCode",   "lastLocalDigest",   "lastRevisionId",     "lastRunAt",
      "lastSuccessAt",   "localChangeSeenAt", "missingObjectStatus", "nextRetryAt",
      "paused",          "pluginIntents",     "projectGroupMappings", "projectMappings",
      "recoveryPoints",  "remoteMode",        "retryCount",         "username",
      "vaultHeader",     "vaultId",           "version"};
  struct Case {
    const char* name;
    ce::StoredConfig config;
  };
  for (const auto& c : {Case{"minimal", minimal_config()}, Case{"full", full_config()}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ce::save_config(st(), c.config));
    auto text = row_text();
    ASSERT_TRUE(text);
    // The key order as it stands in the stored text.
    auto ordered = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, sorted_keys);
    for (const auto& [k, v] : ordered.items()) {
      if (!v.is_object()) continue;
      std::vector<std::string> inner;
      for (const auto& [ik, iv] : v.items()) inner.push_back(ik);
      EXPECT_TRUE(std::is_sorted(inner.begin(), inner.end())) << k;
    }

    auto loaded = ce::load_config(st());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, c.config);
  }

  // The minimal record's absent values are nulls, never left out.
  ASSERT_TRUE(ce::save_config(st(), minimal_config()));
  auto minimal = json::Value::parse(*row_text());
  for (const char* k : {"missingObjectStatus", "lastRunAt", "lastSuccessAt", "lastRevisionId",
                        "lastError", "lastErrorCode", "lastLocalDigest", "localChangeSeenAt",
                        "nextRetryAt"}) {
    EXPECT_TRUE(minimal.at(k).is_null()) << k;
  }
  EXPECT_EQ(minimal.at("remoteMode"), "strict");
  EXPECT_EQ(minimal.at("retryCount"), 0);
  EXPECT_EQ(minimal.at("recoveryPoints"), json::Value::array());
  EXPECT_EQ(minimal.at("pluginIntents"), json::Value::object());

  // Times in the +00:00 spelling with only the fraction digits they need; counts as integers.
  ASSERT_TRUE(ce::save_config(st(), full_config()));
  const std::string full = *row_text();
  for (const char* piece :
       {R"("lastRunAt":"2023-11-14T22:13:20+00:00")",
        R"("lastSuccessAt":"2023-11-14T22:13:21.123+00:00")",
        R"("localChangeSeenAt":"2023-11-14T22:13:22.123456+00:00")",
        R"("nextRetryAt":"2023-11-14T22:13:23.123456789+00:00")",
        R"("missingObjectStatus":502)", R"("retryCount":4000000000)",
        R"("remoteMode":"appendOnly")",
        R"("pluginIntents":{"plug.a":null,"plug.b":{"a":[true,1.5,null],"z":1}})",
        R"("lastError":"CONFIG_SYNC_NETWORK: )"
        "\xC3\xA9"
        R"( down")",
        R"("vaultHeader":{"cipher":"AES-256-GCM","format":"velt-config-vault","kdf":{)"}) {
    EXPECT_NE(full.find(piece), std::string::npos) << piece << "\n" << full;
  }
}

TEST_F(EngineState, EmptyTableMeansNotConfigured) {
  auto loaded = ce::load_config(st());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(*loaded);
  auto id = ce::keyed_vault_id(st());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "CONFIG_SYNC_LOCKED: sync is not configured");

  ASSERT_TRUE(ce::save_config(st(), minimal_config()));
  id = ce::keyed_vault_id(st());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, minimal_config().vault_id);
}

TEST_F(EngineState, StoredValuesAreReadByTheRecordRules) {
  const json::Value base = ce::to_value(full_config());
  struct Case {
    const char* name;
    json::Value stored;
    // Empty: the load succeeds. Else the outermost text and, when given, the first cause.
    std::string error;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"an unknown key", with(base, "somethingNew", {{"x", 1}}), "", ""},
      {"version 2", with(base, "version", 2),
       "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings", ""},
      {"another format", with(base, "format", "velt-config-vault"),
       "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings", ""},
      {"another format that also lacks a required key",
       without(with(base, "format", "x"), {"endpoint"}), "decode config sync settings",
       "missing field `endpoint`"},
      {"missing endpoint", without(base, {"endpoint"}), "decode config sync settings",
       "missing field `endpoint`"},
      {"missing vault header", without(base, {"vaultHeader"}), "decode config sync settings",
       "missing field `vaultHeader`"},
      {"null remote mode", with(base, "remoteMode", nullptr), "decode config sync settings", ""},
      {"null retry count", with(base, "retryCount", nullptr), "decode config sync settings", ""},
      {"null map", with(base, "dismissed", nullptr), "decode config sync settings", ""},
      {"null categories", with(base, "categories", nullptr), "decode config sync settings", ""},
      {"null device id", with(base, "deviceId", nullptr), "decode config sync settings", ""},
      {"mode in another case", with(base, "remoteMode", "Strict"), "decode config sync settings",
       ""},
      {"status beyond 16 bits", with(base, "missingObjectStatus", 65536),
       "decode config sync settings", "invalid value: integer `65536`, expected u16"},
      {"version beyond 32 bits", with(base, "version", 4294967297ULL),
       "decode config sync settings", "invalid value: integer `4294967297`, expected u32"},
      {"category not a boolean", with(base, "categories", {{"skills", "yes"}}),
       "decode config sync settings", ""},
      {"unreadable time", with(base, "lastRunAt", "yesterday"), "decode config sync settings",
       ""},
      {"time with another offset", with(base, "lastRunAt", "2023-11-15T00:13:20.5+02:00"), "", ""},
      {"time in the Z spelling", with(base, "lastRunAt", "2023-11-14T22:13:20Z"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.stored);
    auto loaded = ce::load_config(st());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      ASSERT_TRUE(*loaded);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
    if (c.error == "decode config sync settings") {
      ASSERT_FALSE(loaded.error().causes.empty());
      if (!c.cause.empty()) {
        EXPECT_EQ(loaded.error().causes[0], c.cause);
      }
    }
  }

  plant(with(base, "lastRunAt", "2023-11-15T00:13:20.5+02:00"));
  EXPECT_EQ((*ce::load_config(st()))->last_run_at, (db::Instant{1'700'000'000, 500'000'000}));
}

TEST_F(EngineState, MissingOptionalKeysTakeTheirDefaults) {
  plant(without(ce::to_value(full_config()),
                {"remoteMode", "retryCount", "projectMappings", "projectGroupMappings", "dismissed",
                 "pluginIntents", "recoveryPoints", "missingObjectStatus", "lastRunAt",
                 "lastSuccessAt", "lastRevisionId", "lastError", "lastErrorCode",
                 "lastLocalDigest", "localChangeSeenAt", "nextRetryAt"}));
  auto loaded = ce::load_config(st());
  ASSERT_TRUE(loaded) << loaded.error().message;
  const ce::StoredConfig& c = **loaded;
  EXPECT_EQ(c.remote_mode, ce::RemoteMode::Strict);
  EXPECT_EQ(c.retry_count, 0u);
  EXPECT_TRUE(c.project_mappings.empty());
  EXPECT_TRUE(c.project_group_mappings.empty());
  EXPECT_TRUE(c.dismissed.empty());
  EXPECT_TRUE(c.plugin_intents.empty());
  EXPECT_TRUE(c.recovery_points.empty());
  EXPECT_FALSE(c.missing_object_status);
  EXPECT_FALSE(c.last_run_at || c.last_success_at || c.local_change_seen_at || c.next_retry_at);
  EXPECT_FALSE(c.last_revision_id || c.last_error || c.last_error_code || c.last_local_digest);
  EXPECT_EQ(c.device_id, full_config().device_id);
}

TEST_F(EngineState, UnknownKeyIsGoneAfterTheNextSave) {
  plant(with(ce::to_value(minimal_config()), "legacyFlag", true));
  auto loaded = ce::load_config(st());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(ce::save_config(st(), **loaded));
  auto stored = json::Value::parse(*row_text());
  EXPECT_FALSE(stored.contains("legacyFlag"));
  EXPECT_EQ(stored.size(), 31u);
}

TEST_F(EngineState, RecordWithoutDeviceIdGetsANewIdAtEveryLoadUntilSaved) {
  plant(without(ce::to_value(minimal_config()), {"deviceId"}));
  auto first = ce::load_config(st());
  auto second = ce::load_config(st());
  ASSERT_TRUE(first && second);
  const std::string a = (*first)->device_id;
  const std::string b = (*second)->device_id;
  EXPECT_TRUE(text::is_uuid_v4_text(a)) << a;
  EXPECT_TRUE(text::is_uuid_v4_text(b)) << b;
  EXPECT_NE(a, b);

  ASSERT_TRUE(ce::save_config(st(), **second));
  EXPECT_EQ((*ce::load_config(st()))->device_id, b);
  EXPECT_EQ((*ce::load_config(st()))->device_id, b);
}

TEST(StoredConfigRules, RemoteModeNamesAreExact) {
  struct Case {
    const char* text;
    std::optional<ce::RemoteMode> mode;
  };
  for (const auto& c : std::vector<Case>{{"strict", ce::RemoteMode::Strict},
                                         {"appendOnly", ce::RemoteMode::AppendOnly},
                                         {"Strict", std::nullopt},
                                         {"appendonly", std::nullopt},
                                         {"AppendOnly", std::nullopt},
                                         {" strict", std::nullopt},
                                         {"appendOnly ", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto m = ce::parse_remote_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, *c.mode);
      EXPECT_EQ(ce::remote_mode_name(*m), c.text);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message, "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode");
    }
  }
}

TEST(StoredConfigRules, SelectionLetsTheIncludeFlagsWinOverTheMap) {
  ce::StoredConfig c = minimal_config();
  c.categories = {{"plugins", false}};
  c.include_secrets = true;
  c.include_memory = false;
  auto sel = ce::selection(c);
  EXPECT_FALSE(sel.is_selected("plugins"));
  EXPECT_TRUE(sel.is_selected("credentials"));
  EXPECT_FALSE(sel.is_selected("memory"));
  for (const char* on : {"application", "providers", "mcp", "skills", "subagents", "instructions",
                         "projects", "automation"}) {
    EXPECT_TRUE(sel.is_selected(on)) << on;
  }

  // The map says the opposite of both flags; the flags still decide. Any stored name is copied.
  c.categories = {{"credentials", false}, {"memory", true}, {"futureCategory", false}};
  c.include_secrets = true;
  c.include_memory = false;
  sel = ce::selection(c);
  EXPECT_TRUE(sel.is_selected("credentials"));
  EXPECT_FALSE(sel.is_selected("memory"));
  EXPECT_FALSE(sel.is_selected("futureCategory"));
  EXPECT_EQ(sel.categories().size(), 12u);
}

TEST_F(EngineState, WebDavPasswordComesFromTheSecretStore) {
  ce::StoredConfig c = minimal_config();
  c.username = "";
  auto pw = ce::webdav_password(st(), c);
  ASSERT_TRUE(pw) << pw.error().message;
  EXPECT_EQ(*pw, "");

  c.username = "alice";
  pw = ce::webdav_password(st(), c);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message, "CONFIG_SYNC_LOCKED: WebDAV app password is not available");

  ASSERT_TRUE(st().secrets.set(ce::kWebDavPasswordRef, " app pass "));
  pw = ce::webdav_password(st(), c);
  ASSERT_TRUE(pw) << pw.error().message;
  EXPECT_EQ(*pw, " app pass ");

  // An empty account name never reads the store, even when an entry exists.
  c.username = "";
  EXPECT_EQ(*ce::webdav_password(st(), c), "");

  // The password never reaches the stored record.
  ASSERT_TRUE(ce::save_config(st(), c));
  EXPECT_EQ(row_text()->find("app pass"), std::string::npos);
}

TEST_F(EngineState, LocalVaultKeyIsStrictBase64OfThirtyTwoBytes) {
  const ce::StoredConfig c = minimal_config();
  const std::string ref = ce::vault_key_ref(c.vault_id);
  EXPECT_EQ(ref, "secret:config-sync:" + c.vault_id + ":vault-key");

  auto none = ce::local_vault_key(st(), c);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  std::string key_bytes(32, '\0');
  for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<char>(i * 7 + 1);
  const std::string good = text::base64_encode(key_bytes);
  ASSERT_EQ(good.size(), 44u);
  std::string unused_bits = good;
  unused_bits[42] = 'd';  // the last character before "=" carries two unused bits, here set
  ASSERT_NE(unused_bits, good);

  struct Case {
    const char* name;
    std::string secret;
    std::string error;  // empty: the key
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"32 bytes", good, "", ""},
      {"31 bytes", text::base64_encode(key_bytes.substr(0, 31)),
       "local vault key has an invalid length", ""},
      {"33 bytes", text::base64_encode(key_bytes + "x"), "local vault key has an invalid length",
       ""},
      {"unused bits set", unused_bits, "decode local vault key", ""},
      {"padding left out", good.substr(0, 43), "decode local vault key",
       "invalid Base64 length 43"},
      {"surrounding blank", " " + good, "decode local vault key", ""},
      {"url-safe alphabet", "-" + good.substr(1), "decode local vault key", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(st().secrets.set(ref, k.secret));
    auto key = ce::local_vault_key(st(), c);
    if (k.error.empty()) {
      ASSERT_TRUE(key) << key.error().message;
      ASSERT_TRUE(*key);
      EXPECT_EQ(std::string((*key)->begin(), (*key)->end()), key_bytes);
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, k.error);
    if (!k.cause.empty()) {
      ASSERT_FALSE(key.error().causes.empty());
      EXPECT_EQ(key.error().causes[0], k.cause);
    }
    // Nothing about the secret itself is shown.
    EXPECT_EQ(error_report(key.error()).find(k.secret), std::string::npos);
  }
}

// The network policy is process-wide: restore it whatever the test does.
class PolicyGuard {
 public:
  PolicyGuard() : saved_(network_policy::relaxed()) {}
  ~PolicyGuard() { network_policy::RELAXED.store(saved_); }

 private:
  bool saved_;
};

TEST(StoredConfigTransport, BuiltFromTheRecordWithThePolicyOfTheMoment) {
  PolicyGuard guard;
  test_http::ScriptedServer server([](const test_http::Recorded&) {
    return test_http::Reply::status_only(502);
  });
  ASSERT_TRUE(server.ok());

  ce::StoredConfig c = minimal_config();
  c.endpoint = server.url("/dav");
  c.username = "alice";
  c.directory = "sync";
  c.remote_mode = ce::RemoteMode::AppendOnly;
  c.missing_object_status = 502;

  network_policy::RELAXED.store(false);
  auto refused = ce::transport_with_password(c, "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_INVALID: HTTP requires the relaxed network policy");

  network_policy::RELAXED.store(true);
  auto t = ce::transport_with_password(c, "pw");
  ASSERT_TRUE(t) << t.error().message;
  // 502 is this server's answer for a missing object, so the read finds nothing.
  auto missing = t->get("vault/head");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
  const auto rqs = server.requests();
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].target, "/dav/sync/vault/head");
  EXPECT_EQ(rqs[0].header("Authorization"),
            "Basic " + text::base64_encode(std::string_view("alice:pw")));

  // Without the stored status a 502 is a server failure.
  c.missing_object_status.reset();
  auto strict = ce::transport_with_password(c, "pw");
  ASSERT_TRUE(strict);
  auto failed = strict->get("vault/head");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("CONFIG_SYNC_SERVER:"));
}

using test_errors::as_produced;

// `outer` as its producer builds it, with `inner` beneath it as its cause.
Error chained(std::string outer, std::string inner) {
  Error e = as_produced(std::move(outer));
  e.causes.push_back(std::move(inner));
  return e;
}

// A failure reporting a server's answer of `status`.
Error answered(std::string text, uint16_t status) {
  Error e = as_produced(std::move(text));
  e.http_status = status;
  return e;
}

// A failure that an authentication check refused.
Error refused(std::string text) {
  Error e = as_produced(std::move(text));
  e.auth_refused = true;
  return e;
}

TEST(StoredConfigErrors, MarkErrorChoosesTheCodeByTheFirstMatchingRule) {
  struct Case {
    Error failure;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {as_produced("CONFIG_SYNC_UNSUPPORTED: unsupported vault format"), ce::kErrorUnsupportedServer},
      {as_produced(std::string(config_sync::transport::kRedirectText)), ce::kErrorUnsupportedServer},
      {as_produced("CONFIG_SYNC_UNSUPPORTEDNESS"), ce::kErrorUnsupportedServer},
      {as_produced("CONFIG_SYNC_CONFLICT: remote head changed"), ce::kErrorConflict},
      {as_produced("CONFIG_SYNC_CRYPTO: backup password did not open this vault"),
       ce::kErrorAuthRequired},
      {config_sync::transport::status_error("GET", 401), ce::kErrorAuthRequired},
      {config_sync::transport::status_error("GET", 403), ce::kErrorAuthRequired},
      {answered("CONFIG_SYNC_REMOTE: proxy said 401 Unauthorized", 401), ce::kErrorAuthRequired},
      {answered("CONFIG_SYNC_REMOTE: 403 Forbidden by policy", 403), ce::kErrorAuthRequired},
      {refused("CONFIG_SYNC_NETWORK: authentication with the proxy failed"),
       ce::kErrorAuthRequired},
      // A secret of this device that its cipher refused to open.
      {refused("decrypt failed: authentication tag mismatch"), ce::kErrorAuthRequired},
      {as_produced("CONFIG_SYNC_REMOTE: Authentication needed"), ce::kErrorOther},
      {as_produced(std::string(config_sync::transport::kNetworkText)), ce::kErrorOffline},
      {as_produced(std::string(config_sync::transport::kTimeoutText)), ce::kErrorOffline},
      {config_sync::transport::status_error("GET", 503), ce::kErrorOffline},
      // A failure that says the server could not be reached is offline whatever its text says.
      {err_coded("CONFIG_SYNC_NETWORK", "CONFIG_SYNC_LOCKED: connection refused by the server"),
       ce::kErrorOffline},
      {as_produced("CONFIG_SYNC_LOCKED: sync is not configured"), ce::kErrorLocked},
      {as_produced("CONFIG_SYNC_LOCKED: WebDAV app password is not available"), ce::kErrorLocked},
      {config_sync::transport::status_error("GET", 400), ce::kErrorOther},
      {as_produced("config_sync_conflict: lower case"), ce::kErrorOther},
      {as_produced(" CONFIG_SYNC_CONFLICT: leading blank"), ce::kErrorOther},
      // Only the outermost failure counts.
      {as_produced("CONFIG_SYNC_CONFLICT: beneath").context("decode config sync settings"),
       ce::kErrorOther},
      {config_sync::transport::status_error("GET", 401).context("read the remote head"),
       ce::kErrorOther},
      {chained("CONFIG_SYNC_LOCKED: vault is locked", "CONFIG_SYNC_NETWORK: beneath"),
       ce::kErrorLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    ce::StoredConfig config = full_config();
    config.retry_count = 3;
    ce::mark_error(config, c.failure);
    EXPECT_EQ(config.last_error_code, std::string(c.code));
    EXPECT_EQ(config.last_error, c.failure.message);
    // Nothing else changes: the retry fields belong to the caller.
    ce::StoredConfig expected = full_config();
    expected.retry_count = 3;
    expected.last_error = config.last_error;
    expected.last_error_code = config.last_error_code;
    EXPECT_EQ(config, expected);
  }
}

TEST(StoredConfigErrors, LastErrorKeepsFiveHundredCharactersAndClearErrorResets) {
  // 600 characters mixing one-, two-, three- and four-byte characters.
  std::string message = "CONFIG_SYNC_REMOTE: ";
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (size_t i = 0; text::char_count(message) < 600; ++i) message += pieces[i % 4];
  ASSERT_EQ(text::char_count(message), 600u);

  ce::StoredConfig c = minimal_config();
  c.retry_count = 5;
  c.next_retry_at = db::Instant{1'700'000'000, 0};
  ce::mark_error(c, err(message));
  ASSERT_TRUE(c.last_error);
  EXPECT_EQ(text::char_count(*c.last_error), 500u);
  EXPECT_TRUE(text::is_valid_utf8(*c.last_error));
  EXPECT_EQ(*c.last_error, std::string(text::clip_chars(message, 500)));
  EXPECT_EQ(c.last_error_code, "ERROR");

  // An ill-formed byte counts as one character and is stored as U+FFFD.
  ce::StoredConfig d = minimal_config();
  ce::mark_error(d, err(std::string("CONFIG_SYNC_REMOTE: bad \xFF byte")));
  EXPECT_EQ(d.last_error, "CONFIG_SYNC_REMOTE: bad \xEF\xBF\xBD byte");

  ce::clear_error(c);
  EXPECT_FALSE(c.last_error);
  EXPECT_FALSE(c.last_error_code);
  EXPECT_FALSE(c.next_retry_at);
  EXPECT_EQ(c.retry_count, 0u);
  ce::StoredConfig expected = minimal_config();
  EXPECT_EQ(c, expected);
}

TEST_F(EngineState, ErrorFieldsSurviveASaveAndLoad) {
  ce::StoredConfig c = minimal_config();
  ce::mark_error(c, err("CONFIG_SYNC_LOCKED", "sync is not configured"));
  ASSERT_TRUE(ce::save_config(st(), c));
  auto loaded = ce::load_config(st());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->last_error_code, "LOCKED");
  ce::clear_error(**loaded);
  ASSERT_TRUE(ce::save_config(st(), **loaded));
  auto stored = json::Value::parse(*row_text());
  EXPECT_TRUE(stored.at("lastError").is_null());
  EXPECT_TRUE(stored.at("lastErrorCode").is_null());
  EXPECT_TRUE(stored.at("nextRetryAt").is_null());
  EXPECT_EQ(stored.at("retryCount"), 0);
}

}  // namespace
