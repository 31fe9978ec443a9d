// The configSync entry and method bodies in process, on a real application state (database,
// secret store and data root in a temporary folder): the error mapper, name matching, the
// locking rules, the app-password choice, the adoption of a remote vault header and a
// disconnect that fails half-way.
#include "config_sync/engine/handlers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "common/wait.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/vault.h"
#include "engine_fixture.h"
#include "rpc/config_sync_rpc.h"
#include "rpc/dispatch.h"
#include "runtime/cancel.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace handlers_test {

namespace {

namespace ce = config_sync::engine;
namespace ch = config_sync::engine::handlers;
namespace cc = config_sync::crypto;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(ConfigSyncRpcErr, MapsTheWordBeforeTheFirstColon) {
  struct Case {
    std::string text;
    int64_t code;
    std::string word;
  } cases[] = {
      {"CONFIG_SYNC_LOCKED: backup vault is locked", 1001, "CONFIG_SYNC_LOCKED"},
      {"CONFIG_SYNC_INVALID: unknown config sync method", 1002, "CONFIG_SYNC_INVALID"},
      {"CONFIG_SYNC_CRYPTO: backup password did not open this vault", 1002, "CONFIG_SYNC_CRYPTO"},
      {"CONFIG_SYNC_UNSUPPORTED: x", 1002, "CONFIG_SYNC_UNSUPPORTED"},
      {"CONFIG_SYNC_LIMIT_EXCEEDED: x", 1002, "CONFIG_SYNC_LIMIT_EXCEEDED"},
      {"CONFIG_SYNC_MAPPING_REQUIRED: x", 1002, "CONFIG_SYNC_MAPPING_REQUIRED"},
      {"CONFIG_SYNC_SECURITY: x", 1003, "CONFIG_SYNC_SECURITY"},
      {"CONFIG_SYNC_CONFLICT: approval digest is stale", 1008, "CONFIG_SYNC_CONFLICT"},
      // Blanks around the word are trimmed.
      {"  CONFIG_SYNC_CONFLICT\t : remote head changed", 1008, "CONFIG_SYNC_CONFLICT"},
      // Unrecognised words keep their own errorCode with 1000.
      {"CONFIG_SYNC_REMOTE: cannot restore from an empty vault", 1000, "CONFIG_SYNC_REMOTE"},
      {"CONFIG_SYNC_AUTH: enter the WebDAV app password", 1000, "CONFIG_SYNC_AUTH"},
      {"NOT_FOUND: x", 1000, "NOT_FOUND"},
      // Only the first colon counts, and only a code word before it is an errorCode: a step's
      // description or a library's message is not.
      {"config_sync_locked: lower case", 1000, "INTERNAL"},
      {"decode remote vault header: CONFIG_SYNC_LOCKED: x", 1000, "INTERNAL"},
      {"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: 'n'",
       1000, "INTERNAL"},
      {"read /data/config-sync/base.bin: No such device", 1000, "INTERNAL"},
      // No colon at all, and a blank word.
      {"database is locked", 1000, "INTERNAL"},
      {"", 1000, "INTERNAL"},
      {" : text", 1000, "INTERNAL"},
      {":", 1000, "INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rpc::JsonRpcError e = rpc::config_sync_rpc_err(err(c.text));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.error_code, c.word);
  }
}

TEST(ConfigSyncRpcErr, TheWordComesFromTheOutermostTextAndTheCausesFollowIt) {
  Error inner = err("CONFIG_SYNC_LOCKED", "backup vault is locked");
  rpc::JsonRpcError e = rpc::config_sync_rpc_err(inner.context("read local state"));
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(e.message, "read local state: CONFIG_SYNC_LOCKED: backup vault is locked");
  EXPECT_EQ(e.error_code, "INTERNAL");
  e = rpc::config_sync_rpc_err(err("parse error at 3").context("decode").context("load"));
  EXPECT_EQ(e.message, "load: decode: parse error at 3");
  EXPECT_EQ(e.error_code, "INTERNAL");
}

class ConfigSyncMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path())); }
  void TearDown() override { close(); }

  json error(std::string_view method, json params = json::object()) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method << " succeeded: " << (r ? r->dump() : "");
    if (r) return json();
    return json{{"code", r.error().code},
                {"errorCode", r.error().error_code.value_or("")},
                {"message", r.error().message}};
  }

  // A stored configuration whose vault key is in the secret store.
  void plant_configured(const ce::StoredConfig& config = engine_test::minimal_config()) {
    auto st = state_->lock();
    ASSERT_TRUE(ce::save_config(*st, config));
  }
  std::optional<ce::StoredConfig> stored() {
    auto st = state_->lock();
    auto loaded = ce::load_config(*st);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : std::nullopt;
  }

  test_files::TempDir root_{"velt-config-sync-methods"};
};

TEST_F(ConfigSyncMethods, NamesAreMatchedExactly) {
  const json want = {{"code", 1002},
                     {"errorCode", "CONFIG_SYNC_INVALID"},
                     {"message", "CONFIG_SYNC_INVALID: unknown config sync method"}};
  for (const char* name : {"configSync.getstate", "configSync.GetState", "configSync.PAUSE",
                           "configSync.", "configSync.nothing", "configSync.getState "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name), want);
  }
  // Outside the prefix, the dispatcher's own unknown-method error.
  EXPECT_EQ(error("configsync.getState")["code"], -32601);
  EXPECT_TRUE(call("configSync.getState"));
}

// getState never waits for the sync lock; a mutating method waits for it and then runs.
TEST_F(ConfigSyncMethods, OnlyMutatingMethodsWaitForTheSyncLock) {
  plant_configured();
  std::shared_ptr<runtime::FairMutex> lock = state_->lock()->config_sync_lock;
  lock->lock();

  auto state = call("configSync.getState");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)["paused"], false);

  std::optional<rpc::HandlerResult> paused;
  std::thread waiter([&] { paused = call("configSync.pause"); });
  ASSERT_EVENTUALLY(lock->waiters() == 1);
  EXPECT_FALSE(paused.has_value());
  EXPECT_FALSE(stored()->paused);
  // The state lock is free while the method waits for the sync lock.
  EXPECT_TRUE(call("configSync.getState"));

  lock->unlock();
  waiter.join();
  ASSERT_TRUE(paused.has_value() && *paused) << (paused && !*paused ? paused->error().message : "");
  EXPECT_EQ((**paused)["paused"], true);
  EXPECT_TRUE(stored()->paused);
}

// A method still waiting for the sync lock when its budget passes is dropped there: nothing is
// stored and it leaves the lock's queue.
TEST_F(ConfigSyncMethods, AWaitingMethodIsDroppedAtItsDeadline) {
  plant_configured();
  std::shared_ptr<runtime::FairMutex> lock = state_->lock()->config_sync_lock;
  lock->lock();
  {
    runtime::CtxScope scope(
        runtime::RequestCtx::make(runtime::Clock::now() + std::chrono::milliseconds(50)));
    EXPECT_THROW(call("configSync.pause"), runtime::Cancelled);
  }
  EXPECT_EQ(lock->waiters(), 0u);
  lock->unlock();
  EXPECT_FALSE(stored()->paused);
}

TEST_F(ConfigSyncMethods, PauseReadsOnlyABooleanFalseAsResume) {
  plant_configured();
  struct Case {
    json params;
    bool paused;
  } cases[] = {
      {json::object(), true},
      {json{{"paused", nullptr}}, true},
      {json{{"paused", "false"}}, true},
      {json{{"paused", 0}}, true},
      {json{{"paused", false}}, false},
      {json{{"paused", true}}, true},
      {json::array({false}), true},  // params that are not an object have no members
      {json(nullptr), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Start from the opposite, so each case shows a change.
    ce::StoredConfig before = *stored();
    before.paused = !c.paused;
    plant_configured(before);
    auto r = call("configSync.pause", c.params);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["paused"], c.paused);
    ce::StoredConfig after = *stored();
    EXPECT_EQ(after.paused, c.paused);
    after.paused = before.paused;
    EXPECT_EQ(after, before);  // nothing else changed
  }
}

TEST_F(ConfigSyncMethods, ConnectionPasswordReusesTheStoredOneOnlyForTheSameAccount) {
  ce::StoredConfig previous = engine_test::minimal_config();
  previous.endpoint = "http://127.0.0.1:9/dav";
  previous.username = "alice";
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->secrets.set(ce::kWebDavPasswordRef, "stored-secret"));
  }
  const std::string auth =
      "CONFIG_SYNC_AUTH: enter the WebDAV app password for this server and account";
  struct Case {
    const char* name;
    bool with_previous;
    std::string endpoint;
    std::string username;
    json params;
    std::string want;  // the password, or the error text
    bool ok;
  } cases[] = {
      {"empty username needs none", true, "http://127.0.0.1:9/dav", "", json{{"appPassword", "x"}},
       "", true},
      {"given password", true, "http://127.0.0.1:9/dav", "alice", json{{"appPassword", " p "}},
       " p ", true},
      {"same account reuses", true, "http://127.0.0.1:9/dav", "alice", json::object(),
       "stored-secret", true},
      {"non-string counts as absent", true, "http://127.0.0.1:9/dav", "alice",
       json{{"appPassword", 5}}, "stored-secret", true},
      {"empty given refused", true, "http://127.0.0.1:9/dav", "alice", json{{"appPassword", ""}},
       auth, false},
      {"other endpoint", true, "http://127.0.0.1:9/dav/", "alice", json::object(), auth, false},
      {"other user", true, "http://127.0.0.1:9/dav", "Alice", json::object(), auth, false},
      {"no previous", false, "http://127.0.0.1:9/dav", "alice", json::object(), auth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = state_->lock();
    auto got =
        ch::connection_password(*st, c.with_previous ? std::optional(previous) : std::nullopt,
                                c.endpoint, c.username, c.params);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want);
  }
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->secrets.set(ce::kWebDavPasswordRef, ""));
    EXPECT_FALSE(ch::connection_password(*st, previous, previous.endpoint, previous.username,
                                         json::object()))
        << "an empty stored password is no password";
  }
}

TEST(AdoptRemoteVault, OpensOrRequiresTheSameVault) {
  auto mine = cc::create_vault("my backup password", "vault-mine");
  auto theirs = cc::create_vault("their backup password", "vault-theirs");
  ASSERT_TRUE(mine && theirs);
  ce::StoredConfig base = engine_test::minimal_config();
  base.vault_id = "vault-mine";
  base.vault_header = mine->header;

  // With the password that opens it: the key, the id and the header are taken over.
  {
    ce::StoredConfig config = base;
    cc::Key key = mine->vault_key;
    ASSERT_TRUE(ch::adopt_remote_vault(key, config, theirs->header, "their backup password"));
    EXPECT_EQ(key, theirs->vault_key);
    EXPECT_EQ(config.vault_id, "vault-theirs");
    EXPECT_EQ(config.vault_header, theirs->header);
  }
  // A wrong password changes nothing.
  {
    ce::StoredConfig config = base;
    cc::Key key = mine->vault_key;
    auto s = ch::adopt_remote_vault(key, config, theirs->header, "my backup password");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
    EXPECT_EQ(key, mine->vault_key);
    EXPECT_EQ(config, base);
  }
  // Without a password: only a header of the same vault (say, rewrapped elsewhere) is taken.
  {
    auto rewrapped = cc::rewrap_vault(mine->header, mine->vault_key, "a newer password");
    ASSERT_TRUE(rewrapped);
    ce::StoredConfig config = base;
    cc::Key key = mine->vault_key;
    ASSERT_TRUE(ch::adopt_remote_vault(key, config, *rewrapped, ""));
    EXPECT_EQ(key, mine->vault_key);
    EXPECT_EQ(config.vault_header, *rewrapped);

    config = base;
    auto s = ch::adopt_remote_vault(key, config, theirs->header, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "CONFIG_SYNC_LOCKED: enter the vault password to open this backup");
    EXPECT_EQ(config, base);
  }
}

// A removal that fails stops disconnect with the file system's error; what was deleted before
// stays deleted, and a second call finds nothing configured and leaves the file alone.
TEST_F(ConfigSyncMethods, DisconnectStopsAtAFailedRemoval) {
  ce::StoredConfig config = engine_test::minimal_config();
  plant_configured(config);
  fs::path base;
  fs::path pending;
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->secrets.set(ce::kWebDavPasswordRef, "pw"));
    ASSERT_TRUE(st->secrets.set(ce::vault_key_ref(config.vault_id), std::string(44, 'A')));
    base = ce::local_path(*st, ce::kBaseFile);
    pending = ce::local_path(*st, ce::kPendingFile);
  }
  fs::create_directories(base.parent_path());
  test_files::write(base, "sealed");
  test_files::write(pending, "sealed");

  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kRemove, EACCES, "base.bin");
  auto r = call("configSync.disconnect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1000);
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
  EXPECT_FALSE(stored().has_value());
  {
    auto st = state_->lock();
    EXPECT_FALSE(st->secrets.has(ce::kWebDavPasswordRef));
    EXPECT_FALSE(st->secrets.has(ce::vault_key_ref(config.vault_id)));
  }
  EXPECT_TRUE(fs::exists(base));
  EXPECT_TRUE(fs::exists(pending));  // never reached

  faults.heal();
  auto again = call("configSync.disconnect");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["status"], "notConfigured");
  EXPECT_TRUE(fs::exists(base));
}

// Stored values the host cannot use as a sync configuration, with the cause each is answered
// with. `vault` is the vault the value still names, if any.
struct Unreadable {
  std::string name;
  std::string text;
  std::string cause;
  std::optional<std::string> vault;
};

std::vector<Unreadable> unreadable_values() {
  json no_endpoint = ce::to_value(engine_test::minimal_config());
  no_endpoint.erase("endpoint");
  json newer = ce::to_value(engine_test::minimal_config());
  newer["version"] = 2;
  const std::string vault = engine_test::minimal_config().vault_id;
  return {
      {"not JSON", "{\"format\":\"velt-config-sync\",", "read config sync settings: ",
       std::nullopt},
      {"a required key missing", no_endpoint.dump(),
       "decode config sync settings: missing field `endpoint`", vault},
      {"a newer version", newer.dump(), "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings",
       vault},
  };
}

class UnreadableConfig : public ConfigSyncMethods {
 protected:
  void plant_row(const std::string& text) {
    auto st = state_->lock();
    auto n = st->db.conn.execute(
        "INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, 5)",
        ce::kConfigNamespace, ce::kConfigKey, text);
    ASSERT_TRUE(n) << n.error().message;
  }
  // Every row of the namespace: key to stored text.
  std::map<std::string, std::string> rows() {
    auto st = state_->lock();
    std::map<std::string, std::string> out;
    auto keys = st->db.kv_keys(ce::kConfigNamespace);
    EXPECT_TRUE(keys) << keys.error().message;
    for (const std::string& k : keys ? *keys : std::vector<std::string>{}) {
      out[k] = st->db.kv_get_text(ce::kConfigNamespace, k).value().value_or("");
    }
    return out;
  }
};

// Nothing usable is configured, and getState says why; every other method refuses with the
// cause, and none of them touches the stored value.
TEST_F(UnreadableConfig, GetStateSaysWhyAndOtherMethodsRefuseWithTheCause) {
  for (const Unreadable& u : unreadable_values()) {
    SCOPED_TRACE(u.name);
    plant_row(u.text);
    const auto before = rows();
    json state = ok("configSync.getState");
    EXPECT_EQ(state["configured"], false);
    EXPECT_EQ(state["status"], "notConfigured");
    const std::string why = state.value("lastError", "");
    EXPECT_TRUE(why.starts_with("stored sync configuration cannot be read: " + u.cause)) << why;

    const std::vector<std::pair<std::string, json>> calls = {
        {"configSync.pause", json::object()},
        {"configSync.unlock", {{"backupPassword", "first password"}}},
        {"configSync.changePassword",
         {{"currentPassword", "first password"}, {"newPassword", "second password"}}},
        {"configSync.syncNow", json::object()},
        {"configSync.approve", {{"approvalId", "a"}, {"digest", "d"}}},
        {"configSync.reject", {{"approvalId", "a"}, {"digest", "d"}}},
        {"configSync.mapProject", {{"logicalId", "p"}, {"path", root_.path().string()}}},
        {"configSync.listHistory", json::object()},
        {"configSync.restore", {{"revisionId", "r"}, {"acknowledgePropagation", true}}},
    };
    for (const auto& [method, params] : calls) {
      SCOPED_TRACE(method);
      json e = error(method, params);
      const std::string message = e.value("message", "");
      EXPECT_NE(message.find(u.cause), std::string::npos) << e.dump();
      EXPECT_EQ(e["code"], u.cause.starts_with("CONFIG_SYNC_UNSUPPORTED") ? 1002 : 1000);
    }
    EXPECT_EQ(rows(), before);
  }
}

// disconnect takes the device out: the value is kept aside under a key that says so, the
// secrets it still names go, and so do the local sync files; a second call finds nothing.
TEST_F(UnreadableConfig, DisconnectKeepsTheValueAsideAndRemovesTheRest) {
  for (const Unreadable& u : unreadable_values()) {
    SCOPED_TRACE(u.name);
    {
      auto st = state_->lock();
      ASSERT_TRUE(st->db.conn.execute_batch("DELETE FROM kv WHERE ns = 'configSync'"));
    }
    plant_row(u.text);
    const std::string vault_key = ce::vault_key_ref(engine_test::minimal_config().vault_id);
    fs::path base;
    {
      auto st = state_->lock();
      ASSERT_TRUE(st->secrets.set(ce::kWebDavPasswordRef, "pw"));
      ASSERT_TRUE(st->secrets.set(vault_key, std::string(44, 'A')));
      base = ce::local_path(*st, ce::kBaseFile);
    }
    fs::create_directories(base.parent_path());
    test_files::write(base, "sealed");

    json state = ok("configSync.disconnect");
    EXPECT_EQ(state["status"], "notConfigured");
    EXPECT_FALSE(state.contains("lastError")) << state.dump();
    const auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    const auto& [kept, text] = *after.begin();
    EXPECT_TRUE(kept.starts_with("config.unreadable-")) << kept;
    EXPECT_EQ(text, u.text);
    {
      auto st = state_->lock();
      EXPECT_FALSE(st->secrets.has(ce::kWebDavPasswordRef));
      // The key of a vault the value no longer names cannot be found, and stays.
      EXPECT_EQ(st->secrets.has(vault_key), !u.vault.has_value());
    }
    EXPECT_FALSE(fs::exists(base));

    EXPECT_EQ(ok("configSync.disconnect")["status"], "notConfigured");
    EXPECT_EQ(rows(), after);
  }
}

}  // namespace

}  // namespace handlers_test
