// configSync.test, configure and changePassword in process against Nephele on loopback (and the
// fault proxy in front of it), where the stored row and the vault keys can be compared exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/webdav_servers.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/handlers.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/transport/webdav.h"
#include "config_sync/vault.h"
#include "app/state.h"

namespace handlers_webdav_test {

namespace {

namespace ce = config_sync::engine;
namespace ch = config_sync::engine::handlers;
namespace cc = config_sync::crypto;
namespace ct = config_sync::transport;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test_webdav::Kind;

// Every file below a folder with its content (a missing folder is empty).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test_files::read(e.path());
  }
  return out;
}

class HandlersOnNephele : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test_webdav::Server::start(Kind::kNephele, server_dir_.path(), &why);
    if (!server_) SKIP_WITHOUT_SERVER(why);
    state_ = open_state(root_);
  }

  static state::SharedStateHandle open_state(const test_files::TempDir& root) {
    auto st = state::AppState::open(root.path());
    EXPECT_TRUE(st) << st.error().message;
    return std::make_shared<state::SharedState>(std::move(*st));
  }

  json params(std::string endpoint, json extra = json::object()) {
    json p = {{"endpoint", std::move(endpoint)},
              {"username", "alice"},
              {"directory", "team"},
              {"appPassword", "app password"},
              {"backupPassword", "first password"}};
    p.update(extra);
    return p;
  }

  std::optional<std::string> row(const state::SharedStateHandle& state) {
    auto st = state->lock();
    auto text = st->db.kv_get_text(ce::kConfigNamespace, ce::kConfigKey);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::nullopt;
  }
  ce::StoredConfig stored(const state::SharedStateHandle& state) {
    auto st = state->lock();
    auto loaded = ce::load_config(*st);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : ce::StoredConfig{};
  }
  cc::Key local_key(const state::SharedStateHandle& state) {
    auto st = state->lock();
    auto config = ce::load_config(*st);
    auto key = ce::local_vault_key(*st, **config);
    EXPECT_TRUE(key && *key);
    return key && *key ? **key : cc::Key{};
  }
  ct::WebDavTransport dav(const std::string& endpoint, const std::string& directory = "team") {
    ct::WebDavConfig c;
    c.endpoint = endpoint;
    c.directory = directory;
    c.allow_insecure_http = true;
    return ct::WebDavTransport::create(c).value();
  }
  cc::VaultHeader remote_header(const std::string& directory = "team") {
    auto got = dav(server_->url("/"), directory).get(ch::kHeaderObject);
    EXPECT_TRUE(got && *got);
    return cc::read_vault_header((*got)->body).value();
  }

  test_files::TempDir server_dir_{"velt-handlers-dav"};
  test_files::TempDir root_{"velt-handlers-root"};
  std::unique_ptr<test_webdav::Server> server_;
  state::SharedStateHandle state_;
};

// The probe of test runs against the server, yet the stored row, the secret store and the
// local sync folder stay exactly as they were, whether it succeeds or fails.
TEST_F(HandlersOnNephele, TestStoresNothing) {
  auto configured = ch::configure(state_, params(server_->url("/")), ce::host_model());
  ASSERT_TRUE(configured) << configured.error().message;
  const auto before_row = row(state_);
  const auto before_secrets = files_below(root_.path() / "secrets");
  ASSERT_TRUE(before_row);
  for (const json& p :
       {json::object(), json{{"directory", "elsewhere"}, {"remoteMode", "appendOnly"}},
        json{{"appPassword", ""}}, json{{"endpoint", "http://127.0.0.1:9/"}}}) {
    SCOPED_TRACE(p.dump());
    (void)ch::test(state_, p);
    EXPECT_EQ(row(state_), before_row);
    EXPECT_EQ(files_below(root_.path() / "secrets"), before_secrets);
    EXPECT_FALSE(fs::exists(root_.path() / "config-sync"));
  }
}

// A stored value that cannot be read is no configuration to test or configure from: test works
// from its params alone, configure needs the backup password as a first configure does, and
// the value is kept aside, unchanged, under a key that says so once the new one is stored.
TEST_F(HandlersOnNephele, ConfigureOverAnUnreadableValueKeepsItAside) {
  const std::string broken = R"({"format":"velt-config-sync","version":1,"vaultId":"v)";
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute(
        "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, 5)",
        ce::kConfigNamespace, ce::kConfigKey, broken));
  }
  auto rows = [&] {
    auto st = state_->lock();
    std::map<std::string, std::string> out;
    const std::vector<std::string> keys = st->db.kv_keys(ce::kConfigNamespace).value();
    for (const std::string& k : keys)
      out[k] = st->db.kv_get_text(ce::kConfigNamespace, k).value().value_or("");
    return out;
  };
  const auto before = rows();

  auto tested = ch::test(state_, params(server_->url("/")));
  ASSERT_TRUE(tested) << tested.error().message;
  json without = params(server_->url("/"));
  without.erase("backupPassword");
  auto refused = ch::configure(state_, without, ce::host_model());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_LOCKED: enter the vault password to set up sync");
  EXPECT_EQ(rows(), before);

  auto configured = ch::configure(state_, params(server_->url("/")), ce::host_model());
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ((*configured)["configured"], true);
  EXPECT_FALSE(configured->contains("lastError"));
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(stored(state_).endpoint, server_->url("/"));
  const auto& [kept, text] = *after.rbegin();
  EXPECT_TRUE(kept.starts_with("config.unreadable-")) << kept;
  EXPECT_EQ(text, broken);
}

// After a password change the stored and the remote header give the same vault key with the new
// password, and neither opens with the old one.
TEST_F(HandlersOnNephele, ChangePasswordKeepsTheKey) {
  ASSERT_TRUE(ch::configure(state_, params(server_->url("/")), ce::host_model()));
  const cc::Key key = local_key(state_);
  auto changed = ch::change_password(
      state_, json{{"currentPassword", "first password"}, {"newPassword", "second password"}},
      ce::host_model());
  ASSERT_TRUE(changed) << changed.error().message;
  const cc::VaultHeader local = stored(state_).vault_header;
  const cc::VaultHeader remote = remote_header();
  EXPECT_EQ(local, remote);
  for (const cc::VaultHeader& h : {local, remote}) {
    auto opened = cc::unlock_vault(h, "second password");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, key);
    EXPECT_FALSE(cc::unlock_vault(h, "first password"));
  }
  EXPECT_EQ(local_key(state_), key);
}

// Strict configure when the header appears between the read and the create-only write: the
// device joins the vault that won (opened with the password), without the vault-id comparison
// of a header found at once. The proxy hides the header from the first read.
TEST_F(HandlersOnNephele, StrictConfigureJoinsAHeaderCreatedMeanwhile) {
  std::string why;
  test_files::TempDir proxy_dir("velt-handlers-proxy");
  auto proxy =
      test_webdav::Server::start(Kind::kFaultProxy, proxy_dir.path(), &why, server_->url("/"));
  if (!proxy) SKIP_WITHOUT_SERVER("fault proxy cannot start: " << why);
  auto rule = [&](const std::string& line) {
    ASSERT_TRUE(proxy->send_line(line));
    while (auto got = proxy->read_line(std::chrono::seconds(30))) {
      if (got->find("\"ack\"") != std::string::npos) return;
    }
    FAIL() << "the proxy did not acknowledge " << line;
  };

  // Another device's vault, opened by the same password.
  test_files::TempDir other_root("velt-handlers-other");
  auto other = open_state(other_root);
  ASSERT_TRUE(ch::configure(other, params(server_->url("/")), ce::host_model()));
  const cc::VaultHeader theirs = remote_header();

  // This device is configured elsewhere first, so it has a vault of its own.
  ASSERT_TRUE(
      ch::configure(state_, params(proxy->url("/"), {{"directory", "mine"}}), ce::host_model()));
  const std::string own_id = stored(state_).vault_id;
  ASSERT_NE(own_id, theirs.vault_id);

  rule(R"({"action":"status","status":404,"method":"GET","path":"/team/header"})");
  auto joined =
      ch::configure(state_, params(proxy->url("/"), {{"directory", "team"}}), ce::host_model());
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(stored(state_).vault_id, theirs.vault_id);
  EXPECT_EQ(stored(state_).vault_header, theirs);
  EXPECT_EQ(local_key(state_), cc::unlock_vault(theirs, "first password").value());

  // Had the header vanished again, nothing is adopted.
  rule(R"({"action":"status","status":404,"method":"GET","path":"/mine/header","times":2})");
  auto vanished =
      ch::configure(state_, params(proxy->url("/"), {{"directory", "mine"}}), ce::host_model());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message,
            "CONFIG_SYNC_REMOTE: vault header disappeared during initialization");
  EXPECT_EQ(stored(state_).vault_id, theirs.vault_id);
}

// A server that answers 502 for a missing object: once the probe has seen it, configure's own
// reads take a 502 as "absent", and the status is stored.
TEST_F(HandlersOnNephele, ConfigureHonoursTheMeasuredMissingObjectStatus) {
  std::string why;
  test_files::TempDir proxy_dir("velt-handlers-proxy");
  auto proxy =
      test_webdav::Server::start(Kind::kFaultProxy, proxy_dir.path(), &why, server_->url("/"));
  if (!proxy) SKIP_WITHOUT_SERVER("fault proxy cannot start: " << why);
  for (const char* line :
       {R"({"action":"status","status":502,"method":"GET","pathPrefix":"/m502/.probe/","nth":3})",
        R"({"action":"status","status":502,"method":"GET","path":"/m502/header"})"}) {
    ASSERT_TRUE(proxy->send_line(line));
    bool acknowledged = false;
    while (auto got = proxy->read_line(std::chrono::seconds(30))) {
      if (got->find("\"ack\"") != std::string::npos) {
        acknowledged = true;
        break;
      }
    }
    ASSERT_TRUE(acknowledged) << line;
  }
  auto configured =
      ch::configure(state_, params(proxy->url("/"), {{"directory", "m502"}}), ce::host_model());
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ(stored(state_).missing_object_status, 502);
  EXPECT_EQ(remote_header("m502"), stored(state_).vault_header);
}

}  // namespace

}  // namespace handlers_webdav_test
