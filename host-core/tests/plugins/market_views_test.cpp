// Marketplace search, detail, trust, updates, and which local packages a catalogue may name.
#include <gtest/gtest.h>

#include "market_fixture.h"

namespace {

using namespace market_test;
using plugins::marketplace::MarketChannel;
using plugins::model::MarketCatalogEntry;
using plugins::model::MarketCatalogFile;

std::vector<std::string> ids_of(const std::vector<plugins::model::MarketPluginSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class MarketViewsTest : public MarketFixture {};

TEST_F(MarketViewsTest, SearchFiltersByQueryAndCategory) {
  const std::string bytes = package_bytes("a", "1.0.0");
  auto alpha = entry_of("demo.alpha", {version_of("1.0.0", server_.url("/p/a"), bytes)});
  alpha.description = "Formats CODE nicely";
  alpha.categories = {"Tools"};
  alpha.safety_notes = "secretword";
  alpha.i18n = plugins::model::PluginDisplayI18nMap{
      {"zh-CN", {.name = "阿尔法", .description = std::nullopt, .safety_notes = "hidden"}}};
  auto beta = entry_of("demo.beta", {version_of("1.0.0", server_.url("/p/b"), bytes)});
  beta.categories = {"productivity"};
  auto surface = entry_of("tarn.browser", {version_of("1.0.0", server_.url("/p/c"), bytes)});
  MarketCatalogFile file;
  file.plugins = {alpha, beta, surface};
  serve_catalog("/gh/catalog.json", file);
  auto manager = open(MarketChannel::Github);
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> category;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"demo.alpha", "demo.beta"}},
      {"   ", std::nullopt, {"demo.alpha", "demo.beta"}},
      {"code", std::nullopt, {"demo.alpha"}},
      {" FORMATS ", std::nullopt, {"demo.alpha"}},
      {"阿尔法", std::nullopt, {"demo.alpha"}},
      {"secretword", std::nullopt, {}},
      {"hidden", std::nullopt, {}},
      {"tools", std::nullopt, {}},
      {std::nullopt, "TOOLS", {"demo.alpha"}},
      {std::nullopt, " tools", {}},
      {std::nullopt, "", {"demo.alpha", "demo.beta"}},
      {"demo", "Productivity", {"demo.beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("-") + " / " + c.category.value_or("-"));
    auto found = manager.market_search(c.query, c.category);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(*found), c.want);
  }
}

TEST_F(MarketViewsTest, SummaryDetailAndTrust) {
  const std::string bytes = package_bytes("demo.x", "1.0.0");
  auto v100 = version_of("1.0.0", server_.url("/p/x"), bytes);
  v100.yanked = true;
  auto v090 = version_of("0.9.0", server_.url("/p/x"), bytes);
  v090.permissions = {"notify"};
  auto v090b = v090;
  v090b.published_at = "later";
  auto mixed = entry_of("demo.x", {v090, v100, v090b});
  auto dead = entry_of("demo.dead", {v100});
  auto empty_digest = entry_of("demo.nodigest", {version_of("1.0.0", server_.url("/p/x"), bytes)});
  empty_digest.versions[0].shasum = "";
  auto elsewhere = entry_of("demo.far", {version_of("1.0.0", "https://far.test/p", bytes)});
  MarketCatalogFile file;
  file.plugins = {mixed, dead, empty_digest, elsewhere};
  serve_catalog("/gh/catalog.json", file);
  auto manager = open(MarketChannel::Github);

  auto detail = manager.market_get("demo.x");
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->summary.latest_version, "0.9.0");
  EXPECT_EQ(detail->summary.updated_at, "later");  // of two equal versions the later wins
  EXPECT_EQ(detail->summary.permission_summary, std::vector<std::string>{"notify"});
  EXPECT_TRUE(detail->summary.installable);
  EXPECT_FALSE(detail->summary.yanked);
  ASSERT_EQ(detail->versions.size(), 3u);
  EXPECT_EQ(detail->versions[0].version, "1.0.0");
  EXPECT_EQ(detail->versions[1].published_at, "2026-01-01T00:00:00Z");  // stable order
  EXPECT_EQ(detail->versions[2].published_at, "later");

  auto gone = manager.market_get("demo.dead");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->summary.latest_version, "0.0.0");
  EXPECT_TRUE(gone->summary.yanked);
  EXPECT_FALSE(gone->summary.installable);
  EXPECT_FALSE(gone->summary.update_available);
  EXPECT_EQ(manager.market_get("demo.nodigest")->summary.installable, false);
  EXPECT_EQ(manager.market_get("demo.far")->summary.installable, false);
  for (const std::string id : {"tarn.browser", "demo.none"}) {
    auto missing = manager.market_get(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "PLUGIN_NOT_FOUND: " + id);
  }

  struct TrustCase {
    std::optional<std::string> trust;
    bool verified;
    std::string github_source;
    std::string custom_source;
  };
  const std::vector<TrustCase> trust_cases = {
      {" VERIFIED ", false, "verified", "community"},
      {std::nullopt, true, "verified", "community"},
      {std::nullopt, false, "community", "community"},
      {"Community", true, "community", "community"},
      {"partner", true, "unknown", "unknown"},
  };
  auto custom = open(MarketChannel::Custom, server_.url("/custom/catalog.json"));
  for (const TrustCase& c : trust_cases) {
    SCOPED_TRACE(c.trust.value_or("-"));
    MarketCatalogEntry e = entry_of("t", {});
    e.trust = c.trust;
    e.verified = c.verified;
    EXPECT_EQ(manager.resolve_trust(e), c.github_source);
    EXPECT_EQ(custom.resolve_trust(e), c.custom_source);
  }
}

TEST_F(MarketViewsTest, UpdatesAreFoundMarkedAndApplied) {
  const std::string v1 = package_bytes("demo.x", "1.0.0");
  const std::string v15 = package_bytes("demo.x", "1.5.0", R"(["notify"])");
  const std::string w1 = package_bytes("demo.w", "1.0.0");
  const std::string w2 = package_bytes("demo.w", "2.0.0");
  serve("/p/x1", v1);
  serve("/p/x15", v15);
  serve("/p/w1", w1);
  serve("/p/w2", w2);
  MarketCatalogFile first;
  first.plugins = {entry_of("demo.x", {version_of("1.0.0", server_.url("/p/x1"), v1)}),
                   entry_of("demo.w", {version_of("1.0.0", server_.url("/p/w1"), w1)})};
  serve_catalog("/gh/catalog.json", first);
  auto manager = open(MarketChannel::Github);
  plugins::progress::NoProgress silent;
  ASSERT_TRUE(manager.install_from_market_observed("demo.x", std::nullopt, true, true, std::nullopt, silent));
  ASSERT_TRUE(manager.install_from_market_observed("demo.w", std::nullopt, true, false, std::nullopt, silent));

  auto yanked1 = version_of("1.0.0", server_.url("/p/x1"), v1);
  yanked1.yanked = true;
  auto yanked2 = version_of("2.0.0", server_.url("/p/x2"), v1);
  yanked2.yanked = true;
  auto x15 = version_of("1.5.0", server_.url("/p/x15"), v15);
  x15.permissions = {"notify"};
  MarketCatalogFile second;
  second.plugins = {
      entry_of("demo.x", {yanked1, yanked2, x15}),
      entry_of("demo.w", {version_of("2.0.0", server_.url("/p/w2"), w2)})};
  serve_catalog("/gh/catalog.json", second);

  auto updates = manager.check_updates(true);
  ASSERT_TRUE(updates) << updates.error().message;
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].version, "1.5.0");
  EXPECT_EQ((*updates)[0].permission_diff, std::vector<std::string>{"notify"});
  auto x = manager.get("demo.x");
  ASSERT_TRUE(x && x->yanked && x->update_available);
  EXPECT_EQ(x->yanked->version, "1.0.0");
  EXPECT_FALSE(x->yanked->reason);

  // Only automatic updates without new permissions: demo.x asks for one, demo.w is not automatic.
  auto none = manager.apply_updates(true);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  auto all = manager.apply_updates(false);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(manager.get("demo.x")->version, "1.5.0");
  EXPECT_EQ(manager.get("demo.x")->permissions, std::vector<std::string>{"notify"});
  EXPECT_EQ(manager.get("demo.w")->version, "2.0.0");

  // A plug-in that left the catalogue loses both marks; a blank digest is reported, not applied.
  auto blank = version_of("3.0.0", server_.url("/p/w2"), w2);
  blank.shasum = "";
  MarketCatalogFile third;
  third.plugins = {entry_of("demo.w", {blank})};
  serve_catalog("/gh/catalog.json", third);
  auto checked = manager.check_updates(true);
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_FALSE(manager.get("demo.x")->update_available);
  EXPECT_FALSE(manager.get("demo.x")->yanked);
  auto skipped = manager.apply_updates(false);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

TEST_F(MarketViewsTest, ARemoteCatalogueCannotNameLocalFiles) {
  test_files::write(dir_.path() / "outside.tarnplug", package_bytes("demo.out", "1.0.0"));
  const std::string outside = (dir_.path() / "outside.tarnplug").string();
  const std::string bytes = package_bytes("demo.out", "1.0.0");
  struct Case {
    std::string url;
    std::optional<std::string> base;
  };
  const std::vector<Case> cases = {
      {"file:///etc/hostname", std::nullopt},
      {"etc/hostname", "/"},
      {"file://" + outside, std::nullopt},
      {outside.substr(1), "/"},
      {"file://" + (root() / "plugins/market/packages/../../../../outside.tarnplug").string(),
       std::nullopt},
  };
  auto manager = open(MarketChannel::Github);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MarketCatalogFile file;
    file.artifact_base_url = c.base;
    file.plugins = {entry_of("demo.out", {version_of("1.0.0", c.url, bytes)})};
    serve_catalog("/gh/catalog.json", file);
    ASSERT_TRUE(manager.refresh_catalog_from_remote(true));
    EXPECT_FALSE(manager.market_get("demo.out")->summary.installable);
    plugins::progress::NoProgress silent;
    auto result = manager.install_from_market_observed("demo.out", std::nullopt, true, false,
                                                       std::nullopt, silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "PLUGIN_MARKET_UNTRUSTED_HOST: local package path is not allowed");
  }
}

TEST_F(MarketViewsTest, SamplesUnderPackagesAndLocalCataloguesInstall) {
  // The github source answers nothing: the built-in catalogue's samples are used.
  auto manager = open(MarketChannel::Github);
  EXPECT_TRUE(manager.market_get("demo.hello")->summary.installable);
  plugins::progress::NoProgress silent;
  auto hello = manager.install_from_market_observed("demo.hello", std::nullopt, true, false,
                                                    std::nullopt, silent);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->plugin.version, "0.2.0");
  EXPECT_EQ(hello->plugin.marketplace->trust, "verified");  // the github channel's catalogue

  // A catalogue read from a file:// source may name any local file.
  const std::string bytes = package_bytes("demo.local", "1.0.0");
  test_files::write(dir_.path() / "local" / "pkg.tarnplug", bytes);
  MarketCatalogFile file;
  file.plugins = {entry_of(
      "demo.local", {version_of("1.0.0", "file://" + (dir_.path() / "local" / "pkg.tarnplug").string(), bytes)})};
  test_files::write(dir_.path() / "local" / "catalog.json", plugins::model::write_catalog(file));
  test_env::EnvGuard env("QUOR_AGENT_PLUGIN_MARKET_URL",
                         "file://" + (dir_.path() / "local" / "catalog.json").string());
  auto local = manager.install_from_market_observed("demo.local", std::nullopt, true, false,
                                                    std::nullopt, silent);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->plugin.marketplace->provider_id, "github");
  EXPECT_TRUE(manager.market_get("demo.local")->summary.installable);
}

}  // namespace
