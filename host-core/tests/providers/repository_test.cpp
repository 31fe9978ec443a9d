// Provider rows with their secrets, on a real database file and a real secret store.
#include "providers/repository.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/log_capture.h"
#include "providers/catalog.h"
#include "providers/order.h"
#include "providers/provider_secrets.h"
#include "text/uuid.h"

namespace repository_test {

namespace {

namespace repo = providers::repository;
using providers::model::ModelBinding;
using providers::model::ProviderCreateInput;
using providers::model::ProviderPublic;
using providers::model::ProviderUpdateInput;

class ProviderRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::model::Database::open(dir_ / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    auto secrets = secrets::SecretStore::open(dir_.path());
    ASSERT_TRUE(secrets) << secrets.error().message;
    secrets_.emplace(std::move(*secrets));
  }

  int64_t count(const std::string& sql) {
    auto n = db_.conn.query_i64(sql);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }

  // Secret files on disk (the machine key aside).
  size_t secret_files() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(secrets_->folder()))
      n += e.path().extension() == ".bin";
    return n;
  }

  ProviderPublic create(ProviderCreateInput input) {
    auto p = repo::create_provider(db_, *secrets_, input);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : ProviderPublic{};
  }

  std::vector<std::string> listed_ids(bool include_disabled = true) {
    auto list = repo::list_providers(db_, *secrets_, include_disabled);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> ids;
    if (list)
      for (const auto& p : *list) ids.push_back(p.id);
    return ids;
  }

  std::optional<std::string> stored_key(const std::string& id) {
    auto v = secrets_->get(providers::credentials::api_key_ref(id));
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : std::nullopt;
  }

  test_files::TempDir dir_{"velt-providers-repo"};
  db::model::Database db_;
  std::optional<secrets::SecretStore> secrets_;
};

ModelBinding binding(std::string id) {
  ModelBinding b;
  b.id = std::move(id);
  return b;
}

TEST_F(ProviderRepository, CreateWithOnlyANameTakesTheDefaults) {
  const ProviderPublic p = create({.name = "A"});
  EXPECT_TRUE(text::is_uuid_v4_text(p.id)) << p.id;
  EXPECT_EQ(p.vendor_key, "custom");
  EXPECT_EQ(p.type, "openai_compatible");
  EXPECT_EQ(p.protocol, "openai_compatible");
  EXPECT_EQ(p.auth_kind, "api_key_and_base_url");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.has_secret);
  EXPECT_TRUE(p.models.empty());
  EXPECT_EQ(p.default_model_id, std::nullopt);
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE config_json = '{}' AND secret_ref IS NULL"),
            1);
  EXPECT_EQ(secret_files(), 0u);
}

TEST_F(ProviderRepository, CreateStoresTheKeyAsGivenWithItsMetadata) {
  const ProviderPublic p = create({.name = "A",
                                   .models = std::vector{binding("m1"), binding("m2")},
                                   .secret_value = "  sk-1  "});
  EXPECT_TRUE(p.has_secret);
  EXPECT_EQ(stored_key(p.id), "  sk-1  ");
  EXPECT_EQ(p.default_model_id, "m1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta WHERE owner_kind = 'provider' AND kind = "
                  "'api_key' AND backend = 'file_fallback' AND owner_id = '" +
                  p.id + "' AND secret_ref = 'secret:provider:" + p.id + ":api_key'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE default_model_id = 'm1'"), 1);
}

// Refused headers and a refused insert used to leave a key and a metadata row that no provider
// owns; both are now caught before or undone after.
TEST_F(ProviderRepository, AFailedCreateLeavesNoKeyBehind) {
  auto bad = repo::create_provider(
      db_, *secrets_,
      {.name = "A", .secret_value = "sk", .headers = providers::model::HeaderMap{{"Host", "x"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "HEADERS_INVALID: header \"Host\" is reserved");

  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON providers BEGIN SELECT RAISE(ABORT, 'no new "
      "providers'); END"));
  auto refused = repo::create_provider(db_, *secrets_, {.name = "B", .secret_value = "sk"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no new providers");
  auto imported =
      repo::create_provider_with_id(db_, *secrets_, "fixed", {.name = "C", .secret_value = "sk"});
  ASSERT_FALSE(imported);

  EXPECT_EQ(secret_files(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);

  // A key whose metadata row cannot be written goes too.
  ASSERT_TRUE(db_.conn.execute_batch(
      "DROP TRIGGER refuse; CREATE TRIGGER refuse_meta BEFORE INSERT ON secrets_meta BEGIN "
      "SELECT RAISE(ABORT, 'no metadata'); END"));
  auto no_meta = repo::create_provider(db_, *secrets_, {.name = "D", .secret_value = "sk"});
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().message, "no metadata");
  EXPECT_EQ(secret_files(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(ProviderRepository, CreateWithIdChecksTheId) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "PROVIDER_INVALID: provider id is invalid"},
      {" \t", "PROVIDER_INVALID: provider id is invalid"},
      {"", "PROVIDER_INVALID: provider id is invalid"},
      {" lead", ""},
      {" lead", "PROVIDER_INVALID: provider already exists"},
  };
  for (const auto& c : cases) {
    auto p = repo::create_provider_with_id(db_, *secrets_, c.id, {.name = "N"});
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.id << ": " << p.error().message;
      EXPECT_EQ(p->id, c.id);
    } else {
      ASSERT_FALSE(p) << c.id;
      EXPECT_EQ(p.error().message, c.error);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE id = ' lead'"), 1);
}

TEST_F(ProviderRepository, RowMappingReadsTheStoredDocumentAndSecrets) {
  const ProviderPublic p = create({.name = "A"});
  // Bindings name the default model; a stored default naming the second binding still shows
  // the first.
  ASSERT_TRUE(db_.conn.execute(
      "UPDATE providers SET default_model_id = 'b', config_json = ?1 WHERE id = ?2",
      std::string(R"({"models":[{"id":"a"},{"id":"b"}],"limits":{"contextWindow":0,)"
                  R"("temperature":-1},"oauth":{"accountLabel":""},"userAgent":"UA"})"),
      p.id));
  auto got = repo::get_provider(db_, *secrets_, p.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->default_model_id, "a");
  EXPECT_EQ((*got)->context_window, std::nullopt);
  EXPECT_EQ((*got)->temperature, -1.0);
  EXPECT_EQ((*got)->oauth_account_label, std::nullopt);
  EXPECT_EQ((*got)->headers, (providers::model::HeaderMap{{"User-Agent", "UA"}}));

  // No bindings: the stored column; an unreadable document: the legacy binding of it.
  ASSERT_TRUE(
      db_.conn.execute("UPDATE providers SET config_json = 'not json' WHERE id = ?1", p.id));
  got = repo::get_provider(db_, *secrets_, p.id);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->models.size(), 1u);
  EXPECT_EQ((*got)->models[0].id, "b");
  EXPECT_EQ((*got)->models[0].context_window, 128000u);
  EXPECT_EQ((*got)->default_model_id, "b");

  // An OAuth credential alone makes the provider have a secret.
  EXPECT_FALSE((*got)->has_oauth);
  ASSERT_TRUE(secrets_->set(providers::credentials::oauth_ref(p.id), "token"));
  got = repo::get_provider(db_, *secrets_, p.id);
  EXPECT_TRUE((*got)->has_oauth);
  EXPECT_TRUE((*got)->has_secret);

  // A type mismatch outside the document fails the row.
  ASSERT_TRUE(db_.conn.execute("UPDATE providers SET name = CAST(5 AS BLOB) WHERE id = ?1", p.id));
  EXPECT_FALSE(repo::get_provider(db_, *secrets_, p.id));
}

// An update refused for its headers used to have replaced the key already.
TEST_F(ProviderRepository, ARefusedUpdateKeepsTheOldKey) {
  const ProviderPublic p = create({.name = "A", .secret_value = "old"});
  ProviderUpdateInput change{
      .id = p.id, .secret_value = "new", .headers = providers::model::HeaderMap{{"X_Bad", "1"}}};
  auto refused = repo::update_provider(db_, *secrets_, change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HEADERS_INVALID: header name \"X_Bad\" is not allowed");
  EXPECT_EQ(stored_key(p.id), "old");

  change.headers.reset();
  ASSERT_TRUE(repo::update_provider(db_, *secrets_, change));
  EXPECT_EQ(stored_key(p.id), "new");
}

TEST_F(ProviderRepository, UpdateForgetsTheModelsOfDroppedBindingsAndOfAMovedEndpoint) {
  const ProviderPublic p = create({.name = "A",
                                   .base_url = "https://a.example",
                                   .models = std::vector{binding("Keep"), binding("Drop")}});
  std::vector<providers::model::DiscoveredModelInput> found;
  for (const char* id : {"keep", "drop", "other"})
    found.push_back({.model_id = id, .display_name = id});
  ASSERT_TRUE(providers::catalog::cache_discovered_models(db_, p.id, found));
  ASSERT_EQ(count("SELECT COUNT(*) FROM models"), 3);

  // A kept binding under another letter case keeps its model; the dropped one is forgotten.
  // The base URL differs only by blanks: no endpoint change.
  auto r = repo::update_provider(
      db_, *secrets_,
      {.id = p.id, .base_url = " https://a.example ", .models = std::vector{binding(" KEEP ")}});
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ((*r)->base_url, " https://a.example ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE model_id IN ('keep', 'other')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 2);

  // A new API style moves the endpoint: discovered models the bindings do not name go.
  ASSERT_TRUE(repo::update_provider(db_, *secrets_, {.id = p.id, .api_style = "responses"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE model_id = 'keep'"), 1);
}

TEST_F(ProviderRepository, PluginOwnedRowsAreRefusedButTheRowDeleteRemovesThem) {
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) VALUES "
      "('pp', 'P', 1, 1, 'plug.one')"));
  ASSERT_TRUE(secrets_->set(providers::credentials::oauth_ref("pp"), "token"));
  auto owner = repo::provider_owner_plugin(db_, "pp");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "plug.one");
  EXPECT_EQ(*repo::provider_owner_plugin(db_, "nobody"), std::nullopt);

  const std::string refusal = "PROVIDER_OWNED_BY_PLUGIN: provider pp belongs to plugin plug.one";
  auto u = repo::update_provider(db_, *secrets_, {.id = "pp"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, refusal);
  auto d = repo::delete_provider(db_, *secrets_, "pp");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, refusal);
  EXPECT_EQ(secret_files(), 1u);

  auto removed = repo::delete_provider_row(db_, *secrets_, "pp");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(secret_files(), 0u);
  EXPECT_FALSE(*repo::delete_provider(db_, *secrets_, "pp"));
}

TEST_F(ProviderRepository, SetSecretTrimsFoldsAndClears) {
  const ProviderPublic p = create({.name = "A"});
  auto set =
      repo::set_provider_secret(db_, *secrets_, p.id, "  \xEF\xBD\x93\xEF\xBD\x8B-\xEF\xBC\x91 ");
  ASSERT_TRUE(set && *set);
  EXPECT_TRUE((*set)->has_secret);
  EXPECT_EQ(stored_key(p.id), "sk-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 1);

  for (std::optional<std::string_view> clear :
       {std::optional<std::string_view>(" \t "), std::optional<std::string_view>()}) {
    auto cleared = repo::set_provider_secret(db_, *secrets_, p.id, clear);
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_FALSE((*cleared)->has_secret);
    EXPECT_EQ(secret_files(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE secret_ref IS NULL"), 1);
  }
  auto missing = repo::set_provider_secret(db_, *secrets_, "nobody", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

// A clear whose delete failed used to forget the reference while the key stayed on disk, and the
// next update found the key again by its reference.
TEST_F(ProviderRepository, AFailedKeyDeleteChangesNothing) {
  const ProviderPublic p = create({.name = "A", .secret_value = "sk"});
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRemove, EIO, ".bin");
    auto cleared = repo::set_provider_secret(db_, *secrets_, p.id, std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message.find("Input/output error"), std::string::npos)
        << cleared.error().message;
    auto removed = repo::delete_provider(db_, *secrets_, p.id);
    ASSERT_FALSE(removed);
  }
  EXPECT_EQ(stored_key(p.id), "sk");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets_meta"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers WHERE secret_ref IS NOT NULL"), 1);
  auto got = repo::get_provider(db_, *secrets_, p.id);
  EXPECT_TRUE((*got)->has_secret);
}

TEST_F(ProviderRepository, ListingFollowsTheSavedOrder) {
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D"}) {
    ids.push_back(create({.name = name}).id);
    // created_at decides the default order; make it strictly increasing.
    ASSERT_TRUE(db_.conn.execute("UPDATE providers SET created_at = ?1 WHERE id = ?2",
                                 static_cast<int64_t>(ids.size()), ids.back()));
  }
  EXPECT_EQ(listed_ids(), ids);
  ASSERT_TRUE(repo::update_provider(db_, *secrets_, {.id = ids[2], .enabled = false}));
  // The saved list names C twice (its later place counts) and a provider that is gone.
  ASSERT_TRUE(
      db_.kv_set("app", "providers.order", nlohmann::json{ids[2], "gone", ids[1], ids[2], ids[0]}));
  EXPECT_EQ(listed_ids(), (std::vector{ids[1], ids[2], ids[0], ids[3]}));
  EXPECT_EQ(listed_ids(false), (std::vector{ids[1], ids[0], ids[3]}));
}

// A damaged saved order used to fail every listing, and with it the one method that could
// replace it.
TEST_F(ProviderRepository, ADamagedSavedOrderListsInCreationOrderUntilReorderRepairsIt) {
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C"}) {
    ids.push_back(create({.name = name}).id);
    ASSERT_TRUE(db_.conn.execute("UPDATE providers SET created_at = ?1 WHERE id = ?2",
                                 static_cast<int64_t>(ids.size()), ids.back()));
  }
  for (const char* damaged : {"not json", "{\"a\":1}", "[\"x\", 5]"}) {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'providers.order', ?1, "
        "0) ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json",
        std::string(damaged)));
    test_log::LogCapture log;
    EXPECT_EQ(listed_ids(), ids) << damaged;
    EXPECT_NE(log.text().find("warning ignoring the saved provider order: "), std::string::npos)
        << log.text();
  }
  auto moved = providers::order::reorder_providers(
      db_, *secrets_,
      {.id = ids[2], .target_id = ids[0], .placement = providers::order::Placement::kBefore});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  auto saved = db_.kv_get("app", "providers.order");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, (nlohmann::json{ids[2], ids[0], ids[1]}));

  // A database failure still fails the listing.
  ASSERT_TRUE(db_.conn.execute_batch("DROP TABLE kv"));
  EXPECT_FALSE(repo::list_providers(db_, *secrets_, true));
}

}  // namespace

}  // namespace repository_test
