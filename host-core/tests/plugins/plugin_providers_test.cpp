// Provider rows declared by plug-ins, on a real database file, a real secret store and a real
// plug-in manager over a temporary data root.
#include "plugins/providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "plugin_dirs_fixture.h"
#include "providers/catalog.h"
#include "providers/provider_secrets.h"

namespace plugin_providers_test {

namespace {

namespace pp = plugins::providers;
namespace fs = std::filesystem;
using json::Value;

// ---- Reading declarations ----

std::vector<pp::DeclaredPluginProvider> declared(const std::string& contributes) {
  Value v = Value::parse(contributes);
  return pp::declared_providers(&v);
}

TEST(PluginProviderDeclarations, DefaultsAndTrimming) {
  struct Case {
    const char* name;
    const char* contributes;
    pp::DeclaredPluginProvider want;
  };
  const Case cases[] = {
      {"only an id with blanks keeps the name as written",
       R"({"providers":[{"id":" main "}]})",
       {.id = "main", .name = " main ", .vendor_key = "custom", .api_style = "chat_completions",
        .auth_kind = "api_key"}},
      {"unknown style and kind fall back; blanks count as absent",
       R"({"providers":[{"id":"p","name":"  ","vendorKey":" ","apiStyle":"Responses",
           "authKind":"password","baseUrl":"  "}]})",
       {.id = "p", .name = "p", .vendor_key = "custom", .api_style = "chat_completions",
        .auth_kind = "api_key"}},
      {"known values are trimmed",
       R"({"providers":[{"id":"p","name":" P ","vendorKey":" v ","apiStyle":" responses ",
           "authKind":" none ","baseUrl":" https://x.test/v1 "}]})",
       {.id = "p", .name = "P", .vendor_key = "v", .api_style = "responses", .auth_kind = "none",
        .base_url = "https://x.test/v1"}},
  };
  for (const auto& c : cases) {
    auto got = declared(c.contributes);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
}

TEST(PluginProviderDeclarations, SkipsUnusableElementsAndReadsOnlyTheFirstEightAndSixtyFour) {
  EXPECT_TRUE(declared(R"({})").empty());
  EXPECT_TRUE(declared(R"({"providers":{"id":"x"}})").empty());
  EXPECT_TRUE(pp::declared_providers(nullptr).empty());
  auto skipped = declared(R"({"providers":[1, {"id":"  "}, {"id":7}, {"name":"n"}, {"id":"ok"}]})");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].id, "ok");

  Value models = Value::array();
  for (int i = 0; i < 70; ++i) models.push_back({{"id", "m" + std::to_string(i)}});
  Value list = Value::array();
  for (int i = 0; i < 10; ++i) list.push_back({{"id", "p" + std::to_string(i)}, {"models", models}});
  Value contributes = {{"providers", list}};
  auto many = pp::declared_providers(&contributes);
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(many.back().id, "p7");
  ASSERT_EQ(many[0].models.size(), 64u);
  EXPECT_EQ(many[0].models.back().id, "m63");
}

TEST(PluginProviderDeclarations, ModelFields) {
  auto got = declared(R"({"providers":[{"id":"p","models":[
      {"id":" a ","name":" Alpha ","contextWindow":200000,"maxTokens":-1,
       "thinkingLevels":["low"," high ","bogus",3,"low"],"defaultThinkingLevel":" high ",
       "thinkingProtocol":"adaptive","supportsImages":true,"supportsDocuments":true},
      {"id":"b","name":"  ","contextWindow":4294967296,"maxTokens":1.5,
       "thinkingLevels":["low"],"defaultThinkingLevel":"high","supportsImages":"yes"},
      {"id":"  "}, "c"]}]})");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].models.size(), 2u);
  const auto& a = got[0].models[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.alias, "Alpha");
  EXPECT_EQ(a.context_window, 200000u);
  EXPECT_EQ(a.max_tokens, 0u);
  EXPECT_EQ(a.thinking_levels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(a.default_thinking_level, "high");
  EXPECT_EQ(a.thinking_protocol, "adaptive");
  EXPECT_EQ(a.supports_images, true);
  EXPECT_EQ(a.supports_documents, std::nullopt);
  const auto& b = got[0].models[1];
  EXPECT_EQ(b.alias, std::nullopt);
  EXPECT_EQ(b.context_window, 0u);
  EXPECT_EQ(b.max_tokens, 0u);
  // A default level the model does not declare is dropped.
  EXPECT_EQ(b.default_thinking_level, std::nullopt);
  EXPECT_EQ(b.supports_images, std::nullopt);
}

TEST(PluginProviderDeclarations, ProtocolFollowsTheApiStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"responses", "openai"},
      {"openai_codex_responses", "openai"},
      {"tarn_messages", "custom_http"},
      {"anthropic_messages", "anthropic"},
      {"google_generative_ai", "google"},
      {"chat_completions", "openai_compatible"},
      {"opencode_go", "openai_compatible"},
  };
  for (const auto& [style, protocol] : cases)
    EXPECT_EQ(pp::protocol_for_api_style(style), protocol) << style;
}

// ---- Rows on a real database ----

class PluginProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::model::Database::open(root_.work() / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    auto secrets = secrets::SecretStore::open(root_.work());
    ASSERT_TRUE(secrets) << secrets.error().message;
    secrets_.emplace(std::move(*secrets));
  }

  int64_t count(const std::string& sql) {
    auto n = db_.conn.query_i64(sql);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }

  std::string text(const std::string& sql) {
    auto st = db_.conn.prepare(sql);
    EXPECT_TRUE(st);
    if (!st || !st->step().value_or(false)) return "<no row>";
    auto v = st->get_opt_text(0);
    return v && *v ? **v : "<null>";
  }

  // Stores an API key (or OAuth credential) for the row as the provider methods would.
  void store_key(const std::string& row_id) {
    const std::string ref = providers::credentials::api_key_ref(row_id);
    ASSERT_TRUE(secrets_->set(ref, "sk-1"));
    ASSERT_TRUE(providers::credentials::upsert_secret_meta(db_, ref, row_id, "file"));
    ASSERT_TRUE(db_.conn.execute("UPDATE providers SET secret_ref = ?1 WHERE id = ?2", ref, row_id));
  }
  void store_oauth(const std::string& row_id) {
    ASSERT_TRUE(secrets_->set(providers::credentials::oauth_ref(row_id), "token"));
  }
  bool has_secret(const std::string& ref) {
    auto v = secrets_->get(ref);
    EXPECT_TRUE(v);
    return v && *v;
  }

  Result<size_t> sync(const std::string& plugin, const std::string& contributes,
                      bool enabled = true) {
    return pp::sync_plugin_providers(db_, *secrets_, plugin, declared(contributes), enabled);
  }

  // A development plug-in in place, whose manifest declares `providers`.
  fs::path dev_plugin(plugins::registry::PluginManager& m, const std::string& id,
                      const std::string& providers) {
    const fs::path dir = root_.work() / ("src-" + id);
    write_manifest(dir, id, providers);
    auto loaded = m.load_dev(dir);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return dir;
  }
  void write_manifest(const fs::path& dir, const std::string& id, const std::string& providers) {
    plugin_dirs::make_plugin(dir, id, "1.0.0", {"provider.register"},
                             R"(,"contributes":{"providers":)" + providers + "}");
  }

  // A declaration the manifest check accepts.
  static std::string decl(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"N )" + id + R"(","models":[{"id":"m"}]})";
  }

  plugin_dirs::Root root_;
  db::model::Database db_;
  std::optional<secrets::SecretStore> secrets_;
};

TEST_F(PluginProviders, WritesTheRowWithDefaults) {
  auto n = sync("acme.models", R"({"providers":[{"id":" main "}]})", false);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE id = 'plugin:acme.models:main' AND "
                  "name = ' main ' AND vendor_key = 'custom' AND type = 'openai_compatible' AND "
                  "protocol = 'openai_compatible' AND enabled = 0 AND base_url IS NULL AND "
                  "auth_kind = 'api_key' AND api_style = 'chat_completions' AND "
                  "default_model_id IS NULL AND owner_plugin_id = 'acme.models' AND "
                  "secret_ref IS NULL AND created_at = updated_at"),
            1);
  EXPECT_EQ(text("SELECT config_json FROM providers"), R"({"models":[]})");

  // A second sync updates in place, keeps the creation time and the rest of the document.
  ASSERT_TRUE(db_.conn.execute_batch(
      "UPDATE providers SET created_at = 5, config_json = '{\"extra\":1,\"models\":[]}'"));
  n = sync("acme.models",
           R"({"providers":[{"id":"main","name":"Main","apiStyle":"anthropic_messages",
               "models":[{"id":"m1"},{"id":"m2"}]}]})");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE created_at = 5 AND enabled = 1 AND "
                  "name = 'Main' AND protocol = 'anthropic' AND default_model_id = 'm1'"),
            1);
  auto doc = Value::parse(text("SELECT config_json FROM providers"));
  EXPECT_EQ(doc["extra"], 1);
  ASSERT_EQ(doc["models"].size(), 2u);
  EXPECT_EQ(doc["models"][1]["id"], "m2");
}

TEST_F(PluginProviders, RefusesRowsOfTheUserAndOfOtherPluginsAndLeavesThemUntouched) {
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO providers (id, name, created_at, updated_at) VALUES "
      "('plugin:acme.models:main', 'Mine', 1, 1);"
      "INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) VALUES "
      "('plugin:acme.models:other', 'Theirs', 1, 1, 'evil.plugin')"));
  auto n = sync("acme.models", R"({"providers":[{"id":"main","name":"Taken"}]})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message,
            "PLUGIN_INVALID: provider plugin:acme.models:main already exists and is not owned "
            "by acme.models");
  n = sync("acme.models", R"({"providers":[{"id":"other"}]})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message,
            "PLUGIN_INVALID: provider plugin:acme.models:other is owned by plugin evil.plugin, "
            "not acme.models");
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE name = 'Mine' AND updated_at = 1 AND "
                  "owner_plugin_id IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE name = 'Theirs' AND "
                  "owner_plugin_id = 'evil.plugin'"),
            1);

  // Progress made before the refusal stays: no transaction spans the sync.
  n = sync("acme.models", R"({"providers":[{"id":"first"},{"id":"main"}]})");
  ASSERT_FALSE(n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE id = 'plugin:acme.models:first'"), 1);
}

TEST_F(PluginProviders, AuthKindDecidesWhichSecretsStay) {
  const std::string id = "plugin:acme.models:main";
  const std::string key = providers::credentials::api_key_ref(id);
  const std::string oauth = providers::credentials::oauth_ref(id);
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main"}]})"));
  store_key(id);
  store_oauth(id);

  // api_key: the key and its reference stay, the OAuth credential goes.
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main","authKind":"api_key"}]})"));
  EXPECT_TRUE(has_secret(key));
  EXPECT_FALSE(has_secret(oauth));
  EXPECT_EQ(text("SELECT secret_ref FROM providers"), key);

  // oauth: the key goes with its metadata row, the OAuth credential stays.
  store_oauth(id);
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main","authKind":"oauth"}]})"));
  EXPECT_FALSE(has_secret(key));
  EXPECT_TRUE(has_secret(oauth));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 0);
  EXPECT_EQ(text("SELECT secret_ref FROM providers"), "<null>");

  // none after api_key: the stored key is deleted and the reference cleared.
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main"}]})"));
  store_key(id);
  store_oauth(id);
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main","authKind":"none"}]})"));
  EXPECT_FALSE(has_secret(key));
  EXPECT_FALSE(has_secret(oauth));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 0);
  EXPECT_EQ(text("SELECT secret_ref FROM providers"), "<null>");
  EXPECT_EQ(text("SELECT auth_kind FROM providers"), "none");
}

TEST_F(PluginProviders, AChangedEndpointForgetsDiscoveredModelsNoLongerBound) {
  const std::string id = "plugin:acme.models:main";
  const std::string declared_models =
      R"("models":[{"id":"keep"},{"id":"gone"}])";
  ASSERT_TRUE(sync("acme.models", R"({"providers":[{"id":"main","baseUrl":"https://a.test",)" +
                                      declared_models + "}]}"));
  std::vector<providers::model::DiscoveredModelInput> found;
  for (const char* m : {"keep", "gone", "extra"}) found.push_back({.model_id = m, .display_name = m});
  ASSERT_TRUE(providers::catalog::cache_discovered_models(db_, id, found));
  ASSERT_EQ(count("SELECT COUNT(*) FROM models"), 3);

  // Same endpoint (blanks aside): a dropped binding loses its cached entry, the extra
  // discovered model stays.
  ASSERT_TRUE(sync("acme.models",
                   R"({"providers":[{"id":"main","baseUrl":" https://a.test ","models":[{"id":"keep"}]}]})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE model_id IN ('keep','extra')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 2);

  // A new base URL: discovered models that are not declared go.
  ASSERT_TRUE(sync("acme.models",
                   R"({"providers":[{"id":"main","baseUrl":"https://b.test","models":[{"id":"keep"}]}]})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE model_id = 'keep'"), 1);
}

TEST_F(PluginProviders, ReconcileFollowsTheManifestThroughThePluginManager) {
  auto m = root_.open();
  const fs::path dir = dev_plugin(m, "acme.models", "[" + decl("main") + "," + decl("second") + "]");
  auto n = pp::reconcile_plugin(db_, *secrets_, m, "acme.models", true);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  auto owned = pp::owned_provider_ids(db_, "acme.models");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 2u);
  store_key("plugin:acme.models:second");

  // No manifest for an unknown plug-in: nothing changes.
  n = pp::reconcile_plugin(db_, *secrets_, m, "nobody", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  auto changed = pp::set_plugin_providers_enabled(db_, "acme.models", false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE enabled = 0"), 2);

  // The declaration removed from the manifest: its row goes with its key.
  write_manifest(dir, "acme.models", "[" + decl("main") + "]");
  n = pp::reconcile_plugin(db_, *secrets_, m, "acme.models", true);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE enabled = 1"), 1);
  EXPECT_FALSE(has_secret(providers::credentials::api_key_ref("plugin:acme.models:second")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 0);

  auto removed = pp::remove_plugin_providers(db_, *secrets_, "acme.models");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(PluginProviders, ReconcileAllSyncsRegisteredPluginsAndDropsRowsOfUnregisteredOwners) {
  auto m = root_.open();
  dev_plugin(m, "acme.models", "[" + decl("main") + "]");
  ASSERT_TRUE(m.set_enabled("acme.models", false));
  ASSERT_TRUE(sync("gone.plugin", R"({"providers":[{"id":"a"},{"id":"b"}]})"));
  store_key("plugin:gone.plugin:a");
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('user', 'U', 1, 1)"));

  test_log::LogCapture log;
  auto n = pp::reconcile_all(db_, *secrets_, m);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3u);  // one written, two removed
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE owner_plugin_id = 'acme.models' AND "
                  "enabled = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE owner_plugin_id = 'gone.plugin'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE id = 'user'"), 1);
  EXPECT_FALSE(has_secret(providers::credentials::api_key_ref("plugin:gone.plugin:a")));
  EXPECT_NE(log.text().find("removing provider rows of an unregistered plugin"),
            std::string::npos);

  // A sync refused for one plug-in is a warning; the others still count.
  ASSERT_TRUE(db_.conn.execute_batch(
      "UPDATE providers SET owner_plugin_id = NULL WHERE owner_plugin_id = 'acme.models'"));
  n = pp::reconcile_all(db_, *secrets_, m);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u);
  EXPECT_NE(log.text().find("plugin provider sync failed"), std::string::npos);
}

}  // namespace

}  // namespace plugin_providers_test
