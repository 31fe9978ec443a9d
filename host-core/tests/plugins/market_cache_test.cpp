// The marketplace catalogue: sources, the cache under plugins/market and the built-in fallback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/file_faults.h"
#include "market_fixture.h"
#include "timestamps.h"

namespace {

using namespace market_test;
using plugins::marketplace::MarketChannel;
using plugins::model::MarketCatalogFile;

MarketCatalogFile one_plugin_catalog(const std::string& url = "pkg/demo.x-1.0.0.tarnplug") {
  MarketCatalogFile file;
  file.name = "Test market";
  file.plugins = {entry_of("demo.x", {version_of("1.0.0", url, "bytes")})};
  return file;
}

class MarketCacheTest : public MarketFixture {};

TEST_F(MarketCacheTest, SourceUrlFollowsTheChannelAndTheOverride) {
  struct Case {
    MarketChannel channel;
    std::optional<std::string> custom;
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MarketChannel::Official, std::nullopt, std::nullopt, official()},
      {MarketChannel::Github, "https://custom.test/c.json", std::nullopt, github()},
      {MarketChannel::Mirror, std::nullopt, std::nullopt, mirror()},
      {MarketChannel::Custom, std::nullopt, std::nullopt, official()},
      {MarketChannel::Custom, "https://custom.test/c.json", std::nullopt, "https://custom.test/c.json"},
      {MarketChannel::Github, std::nullopt, "  http://127.0.0.1:1/env.json ", "http://127.0.0.1:1/env.json"},
      {MarketChannel::Github, std::nullopt, "   ", github()},
  };
  // Seeded, so opening fetches nothing.
  test_files::write(catalog_file(), plugins::model::write_catalog(one_plugin_catalog()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::optional<test_env::EnvGuard> env;
    if (c.env) env.emplace("QUOR_AGENT_PLUGIN_MARKET_URL", *c.env);
    auto manager = open(c.channel, c.custom);
    EXPECT_EQ(manager.market_source_url(), c.want);
  }
}

TEST_F(MarketCacheTest, FreshnessIsWholeSecondsUpTo299) {
  serve_catalog("/gh/catalog.json", one_plugin_catalog());
  auto manager = open();  // start-up fetches the catalogue
  ASSERT_EQ(routes_.hits("/gh/catalog.json"), 1u);
  ASSERT_TRUE(std::filesystem::exists(meta_file()));
  const auto meta = nlohmann::json::parse(test_files::read(meta_file()));
  const int64_t fetched = db::ts_to_ms(meta["fetchedAt"].get<std::string>());
  EXPECT_EQ(meta["pluginCount"], 1);
  EXPECT_EQ(meta["providerId"], "official");
  EXPECT_EQ(meta["sourceUrl"], github());
  EXPECT_TRUE(meta["fetchedAt"].get<std::string>().ends_with("+00:00"));

  struct Case {
    int64_t offset_ms;
    bool force;
    bool fetches;
  };
  const std::vector<Case> cases = {
      {299'999, false, false}, {300'000, false, true}, {-50'000, false, false}, {0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    // Each fetch rewrites fetchedAt: keep the side file's time fixed for the table.
    test_files::write(meta_file(), meta.dump(2));
    manager.set_clock([&] { return fetched + c.offset_ms; });
    const size_t before = routes_.hits("/gh/catalog.json");
    auto catalog = manager.refresh_catalog_from_remote(c.force);
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(routes_.hits("/gh/catalog.json") - before, c.fetches ? 1u : 0u);
    EXPECT_EQ(catalog->plugins.size(), 1u);
  }
}

TEST_F(MarketCacheTest, ACatalogueWithoutSideFileMatchesEverySourceButIsNeverFresh) {
  auto seeded = one_plugin_catalog("https://127.0.0.1/a.tarnplug");
  seeded.plugins[0].id = "demo.cached";
  test_files::write(catalog_file(), plugins::model::write_catalog(seeded));
  auto manager = open();
  EXPECT_EQ(routes_.hits("/gh/catalog.json"), 0u);
  auto loaded = manager.load_cached_catalog();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->plugins[0].id, "demo.cached");

  serve_catalog("/gh/catalog.json", one_plugin_catalog());
  auto refreshed = manager.refresh_catalog_from_remote(false);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(routes_.hits("/gh/catalog.json"), 1u);
  EXPECT_EQ(refreshed->plugins[0].id, "demo.x");
}

TEST_F(MarketCacheTest, ASideFileNamingAnotherSourceFallsBackToTheBuiltInCatalogue) {
  test_files::write(catalog_file(), plugins::model::write_catalog(one_plugin_catalog()));
  test_files::write(meta_file(), R"({"fetchedAt":"2026-01-01T00:00:00+00:00","sourceUrl":"https://other.test/c.json"})");
  auto manager = open();
  auto loaded = manager.load_cached_catalog();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->plugins.size(), 2u);
  EXPECT_EQ(loaded->plugins[0].id, "demo.hello");
}

TEST_F(MarketCacheTest, AFailedRefreshLeavesBothFiles) {
  serve_catalog("/gh/catalog.json", one_plugin_catalog());
  auto manager = open();
  const std::string catalog_before = test_files::read(catalog_file());
  const std::string meta_before = test_files::read(meta_file());
  struct Case {
    test_http::Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {test_http::Reply::with_body(200, R"({"plugins":[]})"),
       "PLUGIN_MARKET_INVALID: remote catalog has no plugins"},
      {test_http::Reply::with_body(200, "{\"name\":\"\xff\"}"), "PLUGIN_MARKET_INVALID: catalog is not utf8"},
      {test_http::Reply::with_body(200, R"({"plugins":7})"),
       "PLUGIN_MARKET_INVALID: invalid type: integer `7`, expected a sequence at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    routes_.set("/gh/catalog.json", c.reply);
    auto refreshed = manager.refresh_catalog_from_remote(true);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message, c.error);
    EXPECT_EQ(test_files::read(catalog_file()), catalog_before);
    EXPECT_EQ(test_files::read(meta_file()), meta_before);
  }
  routes_.remove("/gh/catalog.json");
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/catalog.json";
  test_env::EnvGuard env("QUOR_AGENT_PLUGIN_MARKET_URL", closed);
  auto unreachable = manager.refresh_market(true);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with(
      "PLUGIN_NETWORK: failed to fetch marketplace catalog: "))
      << unreachable.error().message;
}

// The cache folder may take no new entry (made read-only) while its files stay writable: a
// refresh then rewrites both files in place. Root ignores permission bits, so the fault seam
// plays the read-only folder.
TEST_F(MarketCacheTest, ARefreshRewritesTheFilesInPlaceWhereTheFolderTakesNoNewEntry) {
  serve_catalog("/gh/catalog.json", one_plugin_catalog());
  auto manager = open();
  ASSERT_TRUE(std::filesystem::exists(meta_file()));
  MarketCatalogFile two = one_plugin_catalog();
  two.plugins.push_back(entry_of("demo.y", {version_of("2.0.0", "pkg/demo.y-2.0.0.tarnplug", "b")}));
  serve_catalog("/gh/catalog.json", two);
  {
    test_files::ReadOnlyFolder locked(catalog_file().parent_path());
    auto refreshed = manager.refresh_market(true);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ((*refreshed)["pluginCount"], 2);
  }
  auto stored = plugins::model::read_catalog(test_files::read(catalog_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->plugins.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(test_files::read(meta_file()))["pluginCount"], 2);
}

TEST_F(MarketCacheTest, RelativeVersionUrlsAreMadeAbsolute) {
  struct Case {
    std::optional<std::string> base;
    std::string url;
    std::string want;
  };
  const std::string dir = server_.url("/gh/");
  const std::vector<Case> cases = {
      {std::nullopt, "pkg/a.tarnplug", dir + "pkg/a.tarnplug"},
      {std::nullopt, "/pkg/a.tarnplug", dir + "pkg/a.tarnplug"},
      {" https://cdn.test/base ", "a.tarnplug", "https://cdn.test/base/a.tarnplug"},
      {"https://cdn.test/base/", "//a.tarnplug", "https://cdn.test/base/a.tarnplug"},
      {"   ", "a.tarnplug", dir + "a.tarnplug"},
      {std::nullopt, "HTTPS://cdn.test/a.tarnplug", dir + "HTTPS://cdn.test/a.tarnplug"},
      {std::nullopt, "https://cdn.test/a.tarnplug", "https://cdn.test/a.tarnplug"},
      {std::nullopt, "file:///x/a.tarnplug", "file:///x/a.tarnplug"},
  };
  test_files::write(catalog_file(), plugins::model::write_catalog(one_plugin_catalog()));
  auto manager = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto file = one_plugin_catalog(c.url);
    file.artifact_base_url = c.base;
    serve_catalog("/gh/catalog.json", file);
    auto refreshed = manager.refresh_catalog_from_remote(true);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->plugins[0].versions[0].url, c.want);
    auto stored = plugins::model::read_catalog(test_files::read(catalog_file()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->plugins[0].versions[0].url, c.want);
  }
}

TEST_F(MarketCacheTest, RefreshMarketAnswersNullsForMissingTexts) {
  MarketCatalogFile file = one_plugin_catalog();
  file.name.reset();
  serve_catalog("/gh/catalog.json", file);
  auto manager = open();
  auto answer = manager.refresh_market(true);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dump(), nlohmann::json({{"homepage", nullptr},
                                            {"name", nullptr},
                                            {"pluginCount", 1},
                                            {"providerId", "official"},
                                            {"sourceUrl", github()},
                                            {"updatedAt", nullptr}})
                                .dump());
}

TEST_F(MarketCacheTest, StartUpWithAnUnreachableSourceWritesTheBuiltInCatalogue) {
  auto manager = open();  // the github route is not served: 404
  EXPECT_GE(routes_.hits("/gh/catalog.json"), 1u);
  ASSERT_TRUE(std::filesystem::exists(catalog_file()));
  EXPECT_FALSE(std::filesystem::exists(meta_file()));
  EXPECT_EQ(test_files::read(catalog_file()),
            plugins::model::write_catalog(plugins::marketplace::catalog::built_in_catalog_at(root())));
  const auto packages = plugins::marketplace::catalog::packages_folder(root());
  const fs::path hello = packages / "demo.hello-0.2.0.tarnplug";
  ASSERT_TRUE(std::filesystem::exists(hello));
  EXPECT_TRUE(std::filesystem::exists(packages / "demo.workspace-notes-0.1.0.tarnplug"));

  // A deleted sample is written again when the built-in catalogue is used.
  std::filesystem::remove(hello);
  test_files::write(meta_file(), R"({"sourceUrl":"https://elsewhere.test/c.json"})");
  auto loaded = manager.load_cached_catalog();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(test_files::read(hello), *plugins::marketplace::catalog::sample_package("demo.hello", "0.2.0"));
}

}  // namespace
