// Marketplace install through the catalogue URL and through the plug-in centre's mirrors,
// against a scripted marketplace on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "market_fixture.h"
#include "text/case.h"

namespace market_install_test {

namespace {

using namespace market_test;
using plugins::marketplace::MarketChannel;
using plugins::model::MarketCatalogFile;

class MarketInstallTest : public MarketFixture {
 protected:
  // demo.x 1.0.0 served at /pkg/x-1.0.0 and listed in the catalogue of `target`.
  std::string publish(const std::string& target, uint64_t announced_delta = 0,
                      bool upper_digest = false) {
    const std::string bytes = package_bytes("demo.x", "1.0.0");
    serve("/pkg/x-1.0.0", bytes);
    auto version = version_of("1.0.0", server_.url("/pkg/x-1.0.0"), bytes);
    version.size_bytes += announced_delta;
    if (upper_digest) version.shasum = text::to_upper_ascii(version.shasum);
    MarketCatalogFile file;
    file.plugins = {entry_of("demo.x", {version})};
    serve_catalog(target, file);
    return bytes;
  }

  void answer_resolve(const nlohmann::json& answer, int status = 200) {
    routes_.set("/api/v1/download/resolve", test_http::Reply::with_body(status, answer.dump()));
  }

  fs::path download_dir() const { return root() / "plugins" / "cache" / "download"; }
  size_t packages_left() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(download_dir()))
      n += e.path().extension() == ".tarnplug" ? 1 : 0;
    return n;
  }
  std::string closed_https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(closed_port()) + path;
  }
};

TEST_F(MarketInstallTest, ThroughTheCatalogueUrlWithoutResolve) {
  publish("/gh/catalog.json");
  auto manager = open(MarketChannel::Github);
  RecordingObserver observer;
  auto result = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                     std::nullopt, observer);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->plugin.source, "marketplace");
  ASSERT_TRUE(result->plugin.marketplace);
  EXPECT_EQ(result->plugin.marketplace->provider_id, "github");
  EXPECT_EQ(result->plugin.marketplace->publisher_id, "velt");
  EXPECT_EQ(result->plugin.marketplace->trust, "community");
  EXPECT_EQ(observer.phases(), (std::vector<InstallPhase>{InstallPhase::Download, InstallPhase::Verify,
                                                          InstallPhase::Install, InstallPhase::Enable}));
  for (const auto& e : observer.events) {
    EXPECT_EQ(e.attempt, 0u);
    EXPECT_FALSE(e.source);
  }
  EXPECT_TRUE(observer.failures().empty());
  EXPECT_EQ(routes_.hits("/api/v1/download/resolve"), 0u);
  EXPECT_EQ(packages_left(), 0u);
}

TEST_F(MarketInstallTest, MirrorsAreTriedInOrderAndTheCentresDigestIsRecorded) {
  const std::string bytes = publish("/official/catalog.json");
  serve("/mirror-pkg", bytes);
  const std::string digest = text::sha256_hex(bytes);
  answer_resolve({{"sha256", " " + text::to_upper_ascii(digest) + " "},
                  {"sizeBytes", bytes.size()},
                  {"downloads",
                   {{{"source", "far"}, {"url", "https://elsewhere.invalid/p.tarnplug"}},
                    {{"source", "down"}, {"url", closed_https("/p.tarnplug")}},
                    {{"source", "near"}, {"url", server_.url("/mirror-pkg")}}}}});
  auto manager = open(MarketChannel::Official);
  manager.set_resolve_sleep([](auto) {});
  RecordingObserver observer;
  auto result = manager.install_from_market_observed("demo.x", "1.0.0", true, false, std::nullopt,
                                                     observer);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->plugin.marketplace->shasum, digest);
  EXPECT_EQ(result->plugin.marketplace->provider_id, "official");
  EXPECT_TRUE(observer.failures().empty());
  EXPECT_EQ(observer.phases().front(), InstallPhase::Resolve);
  EXPECT_EQ(observer.phases().back(), InstallPhase::Enable);
  // The serving mirror was the third listed, and the catalogue URL was never used.
  bool saw_near = false;
  for (const auto& e : observer.events) {
    if (e.source == "near") {
      saw_near = true;
      EXPECT_EQ(e.attempt, 3u);
      EXPECT_EQ(e.attempts, 3u);
    }
  }
  EXPECT_TRUE(saw_near);
  EXPECT_EQ(routes_.hits("/pkg/x-1.0.0"), 0u);
  const auto requests = server_.requests();
  const auto resolve = std::find_if(requests.begin(), requests.end(),
                                    [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(resolve, requests.end());
  const auto body = nlohmann::json::parse(resolve->body);
  EXPECT_EQ(body["pluginId"], "demo.x");
  EXPECT_EQ(body["version"], "1.0.0");
  EXPECT_EQ(body["deviceId"].get<std::string>().size(), 64u);
}

TEST_F(MarketInstallTest, NetworkFailuresOfEveryMirrorFallBackToTheCatalogueUrl) {
  publish("/official/catalog.json");
  const std::string digest = text::sha256_hex(package_bytes("demo.x", "1.0.0"));
  answer_resolve({{"sha256", digest},
                  {"downloads",
                   {{{"source", "a"}, {"url", closed_https("/a")}},
                    {{"source", "b"}, {"url", closed_https("/b")}}}}});
  auto manager = open(MarketChannel::Official);
  RecordingObserver observer;
  auto result = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                     std::nullopt, observer);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(routes_.hits("/pkg/x-1.0.0"), 1u);
  EXPECT_TRUE(observer.failures().empty());

  // With the catalogue URL failing too, the one failure event names every mirror tried.
  routes_.remove("/pkg/x-1.0.0");
  RecordingObserver second;
  auto failed = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                     std::nullopt, second);
  ASSERT_FALSE(failed);
  const auto failures = second.failures();
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_EQ(failures[0].tried.size(), 2u);
  EXPECT_EQ(failures[0].tried[0].source, "a");
  EXPECT_EQ(failures[0].tried[1].source, "b");
  EXPECT_TRUE(failures[0].tried[0].error->starts_with("PLUGIN_NETWORK: curl failed for "));
  EXPECT_EQ(failures[0].error, failed.error().message);
}

TEST_F(MarketInstallTest, IntegrityAndEmptyMirrorListsDoNotFallBack) {
  publish("/official/catalog.json");
  const std::string digest = text::sha256_hex(package_bytes("demo.x", "1.0.0"));
  serve("/wrong", "not the package");
  struct Case {
    nlohmann::json downloads;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{{"source", "a"}, {"url", closed_https("/a")}}, {{"source", "b"}, {"url", server_.url("/wrong")}}},
       "PLUGIN_INTEGRITY: checksum mismatch"},
      {{{{"source", "a"}, {"url", "  "}}, {{"url", ""}}},
       "PLUGIN_MARKET_NO_SOURCE: the plugin center listed no usable mirror"},
  };
  auto manager = open(MarketChannel::Official);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    answer_resolve({{"sha256", digest}, {"downloads", c.downloads}});
    RecordingObserver observer;
    auto result = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                       std::nullopt, observer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(routes_.hits("/pkg/x-1.0.0"), 0u);
    ASSERT_EQ(observer.failures().size(), 1u);
  }
}

TEST_F(MarketInstallTest, AnnouncedSizesAndDigestCase) {
  struct Case {
    int64_t announced_delta;
    bool zero_size;
    bool upper;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, true, false, ""},
      {0, false, true, ""},
      {1, false, false, "bytes, "},
      {-1, false, false, "bytes, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced_delta) + (c.zero_size ? " zero" : "") +
                 (c.upper ? " upper" : ""));
    const std::string bytes = publish("/gh/catalog.json", uint64_t(c.announced_delta), c.upper);
    if (c.zero_size) {
      MarketCatalogFile f;
      auto v = version_of("1.0.0", server_.url("/pkg/x-1.0.0"), bytes);
      v.size_bytes = 0;
      f.plugins = {entry_of("demo.x", {v})};
      serve_catalog("/gh/catalog.json", f);
    }
    auto manager = open(MarketChannel::Github);
    RecordingObserver observer;
    auto result = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                       std::nullopt, observer);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "PLUGIN_INTEGRITY: package is " + std::to_string(bytes.size()) + " bytes, " +
                  std::to_string(bytes.size() + c.announced_delta) + " were announced");
  }
}

TEST_F(MarketInstallTest, ACancelBetweenDownloadAndInstallKeepsThePackage) {
  // An id and version with '/' and blanks are stored under '_' names.
  const std::string bytes = package_bytes("demo.x", "1.0.0");
  serve("/pkg/odd", bytes);
  MarketCatalogFile file;
  file.plugins = {entry_of("demo/x y", {version_of("1.0/beta", server_.url("/pkg/odd"), bytes)})};
  serve_catalog("/gh/catalog.json", file);
  auto manager = open(MarketChannel::Github);
  RecordingObserver observer;
  observer.cancel_on = InstallPhase::Verify;
  auto result = manager.install_from_market_observed("demo/x y", std::nullopt, true, false,
                                                     std::nullopt, observer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "PLUGIN_CANCELLED: the install was cancelled");
  const fs::path kept = download_dir() / "demo_x_y-1.0_beta.tarnplug";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(test_files::read(kept), bytes);
  EXPECT_EQ(observer.phases().back(), InstallPhase::Download);
  EXPECT_EQ(observer.failures().size(), 1u);
  EXPECT_TRUE(manager.list().empty());
}

TEST_F(MarketInstallTest, AFailingLocalInstallDeletesThePackageWithoutEnable) {
  const std::string bytes = package_bytes("demo.x", "1.0.0", R"(["notify"])");
  serve("/pkg/x", bytes);
  MarketCatalogFile file;
  file.plugins = {entry_of("demo.x", {version_of("1.0.0", server_.url("/pkg/x"), bytes)})};
  serve_catalog("/gh/catalog.json", file);
  auto manager = open(MarketChannel::Github);
  RecordingObserver observer;
  auto result = manager.install_from_market_observed("demo.x", std::nullopt, true, false,
                                                     std::vector<std::string>{}, observer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "PLUGIN_PERMISSION_DENIED: missing grant for notify");
  EXPECT_EQ(packages_left(), 0u);
  EXPECT_EQ(observer.phases().back(), InstallPhase::Install);
}

TEST_F(MarketInstallTest, VersionChoiceAndRefusals) {
  const std::string bytes = package_bytes("demo.x", "1.0.0");
  auto good = version_of("1.0.0", server_.url("/pkg/x"), bytes);
  auto yanked = good;
  yanked.version = "2.0.0";
  yanked.yanked = true;
  yanked.yanked_reason = "  broken  ";
  auto bare_yank = good;
  bare_yank.version = "3.0.0";
  bare_yank.yanked = true;
  auto no_digest = good;
  no_digest.version = "0.5.0";
  no_digest.shasum = " ";
  auto too_new = good;
  too_new.version = "0.6.0";
  too_new.min_quor_agent = "9.0.0";
  MarketCatalogFile file;
  file.plugins = {entry_of("demo.x", {good, yanked, bare_yank, no_digest, too_new}),
                  entry_of("demo.gone", {bare_yank})};
  serve_catalog("/gh/catalog.json", file);
  auto manager = open(MarketChannel::Github);
  struct Case {
    std::string id;
    std::optional<std::string> version;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tarn.browser", std::nullopt,
       "PLUGIN_INVALID: this surface is part of the application and cannot be installed as a plugin"},
      {"demo.none", std::nullopt, "PLUGIN_NOT_FOUND: demo.none"},
      {"demo.gone", std::nullopt, "PLUGIN_NOT_FOUND: version missing"},
      {"demo.x", "9.9.9", "PLUGIN_NOT_FOUND: version missing"},
      {"demo.x", "2.0.0", "PLUGIN_MARKET_YANKED: version 2.0.0 was withdrawn: broken"},
      {"demo.x", "3.0.0", "PLUGIN_MARKET_YANKED: version 3.0.0 was withdrawn: withdrawn by the publisher"},
      {"demo.x", "0.5.0", "PLUGIN_MARKET_INVALID: version 0.5.0 is missing package download metadata"},
      {"demo.x", "0.6.0",
       "PLUGIN_HOST_TOO_OLD: version 0.6.0 requires velt 9.0.0 or newer, this host is 0.0.1"},
  };
  const size_t catalog_hits = routes_.hits("/gh/catalog.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version.value_or("-"));
    plugins::progress::NoProgress silent;
    auto result = manager.install_from_market_observed(c.id, c.version, true, false, std::nullopt,
                                                       silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  // The surface is refused before the catalogue is fetched; every other case fetched it once.
  EXPECT_EQ(routes_.hits("/gh/catalog.json") - catalog_hits, cases.size() - 1);
}

}  // namespace

}  // namespace market_install_test
