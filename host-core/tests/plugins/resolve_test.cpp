// The plug-in centre resolve request, against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include "common/env.h"
#include "common/coded_errors.h"
#include "common/files.h"
#include "common/scripted_http.h"
#include "plugins/resolve.h"

namespace {

using plugins::resolve::ResolvedDownload;
using plugins::resolve::ResolvedMirror;

TEST(ResolveEndpoint, ComesFromTheCatalogueOriginOrIsRefused) {
  struct Case {
    std::string catalog;
    std::optional<std::string> endpoint;
  };
  const std::vector<Case> cases = {
      {"https://center.test:8443/path/catalog.json?x=1",
       "https://center.test:8443/api/v1/download/resolve"},
      {"http://127.0.0.1:9/catalog.json", "http://127.0.0.1:9/api/v1/download/resolve"},
      {"https://center.test", "https://center.test/api/v1/download/resolve"},
      {"https://user@center.test/catalog.json", std::nullopt},
      {"HTTPS://center.test/catalog.json", std::nullopt},
      {"ftp://center.test/catalog.json", std::nullopt},
      {"https:///catalog.json", std::nullopt},
      {"center.test/catalog.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog);
    auto endpoint = plugins::resolve::endpoint_for(c.catalog);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().message,
                "PLUGIN_NETWORK: " + c.catalog + " is not an http(s) catalog");
      EXPECT_TRUE(plugins::resolve::is_recoverable(endpoint.error()));
    }
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_tmp_ = std::make_unique<test_env::EnvGuard>("TMPDIR", dir_.path().string());
  }
  size_t files_left() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      n += e.path().filename().string().starts_with("velt-download-") ? 1 : 0;
    return n;
  }
  test_files::TempDir dir_;
  std::unique_ptr<test_env::EnvGuard> fs_tmp_;
};

TEST_F(ResolveTest, PostsTheBodyAndReadsAGoodAnswer) {
  test_http::ScriptedServer server([](const test_http::Recorded&) {
    return test_http::Reply::with_body(
        200, R"({"sha256":" ABC ","downloads":[{"url":"https://m.test/p"},{"source":"two","url":"u2"}],"extra":1})");
  });
  ASSERT_TRUE(server.ok());
  std::vector<std::chrono::seconds> slept;
  auto answer = plugins::resolve::request(server.url("/c/catalog.json?q"), "dev\"ice", "demo.x",
                                          "1.0.0", [&](auto d) { slept.push_back(d); });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->sha256, " ABC ");
  EXPECT_EQ(answer->size_bytes, 0u);
  EXPECT_EQ(answer->downloads,
            (std::vector<ResolvedMirror>{{"", "https://m.test/p"}, {"two", "u2"}}));
  EXPECT_TRUE(slept.empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/download/resolve");
  EXPECT_EQ(requests[0].body, R"({"deviceId":"dev\"ice","pluginId":"demo.x","version":"1.0.0"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "velt-host-core");
  EXPECT_EQ(files_left(), 0u);
}

TEST(ResolveAnswer, StatusAndBodyTable) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {200, R"({"sha256":"ab","sizeBytes":12,"downloads":[{"url":"u"}]})", ""},
      {200, R"({"sha256":"ab","downloads":[{"source":"s"}]})",
       "PLUGIN_MARKET_INVALID: the plugin center's answer is not readable: missing field `url` at line 1 column 42"},
      {200, R"({"sha256":"  ","downloads":[{"url":"u"}]})",
       "PLUGIN_MARKET_INVALID: the plugin center named no digest"},
      {200, R"({"sha256":"ab","downloads":[]})",
       "PLUGIN_MARKET_INVALID: the plugin center listed no download"},
      {200, R"({"sha256":"ab"})", "PLUGIN_MARKET_INVALID: the plugin center listed no download"},
      {201, R"({"sha256":"ab","downloads":[{"url":"u"}]})",
       "PLUGIN_NETWORK: the plugin center answered 201: no reason given"},
      {404, R"({"error":{"code":"NOT_FOUND","message":"  "}})",
       "PLUGIN_MARKET_NOT_FOUND: the plugin center answered 404: no reason given"},
      {400, R"({"error":{"code":"BAD_BODY","message":" bad "}})",
       "PLUGIN_MARKET_INVALID: the plugin center answered 400: bad"},
      {400, R"({"error":{"code":"BAD_REQUEST"}})",
       "PLUGIN_MARKET_INVALID: the plugin center answered 400: no reason given"},
      {405, R"({"error":{"code":"METHOD"}})",
       "PLUGIN_MARKET_INVALID: the plugin center answered 405: no reason given"},
      {400, R"({"error":{"code":"PLUGIN_REQUIRED"}})",
       "PLUGIN_MARKET_INVALID: the plugin center answered 400: no reason given"},
      {403, R"({"error":{"code":"NOT_PUBLISHED","message":"later"}})",
       "PLUGIN_MARKET_NOT_PUBLISHED: the plugin center answered 403: later"},
      {410, R"({"error":{"code":"PLUGIN_ARCHIVED"}})",
       "PLUGIN_MARKET_ARCHIVED: the plugin center answered 410: no reason given"},
      {429, R"({"error":{"code":"TOO_MANY_REQUESTS"}})",
       "PLUGIN_MARKET_RATE_LIMITED: the plugin center answered 429: no reason given"},
      {404, R"({"error":{"code":"NO_DOWNLOAD_SOURCE"}})",
       "PLUGIN_MARKET_NO_SOURCE: the plugin center answered 404: no reason given"},
      {404, R"({"error":{"code":"not_found"}})",
       "PLUGIN_NETWORK: the plugin center answered 404: no reason given"},
      {404, R"({"error":{"code":7,"message":5}})",
       "PLUGIN_NETWORK: the plugin center answered 404: no reason given"},
      {502, "<html>bad gateway</html>", "PLUGIN_NETWORK: the plugin center answered 502: no reason given"},
      {0, "", "PLUGIN_NETWORK: the plugin center answered 0: no reason given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto answer = plugins::resolve::interpret_answer(c.status, c.body, "");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().error.message;
      EXPECT_EQ(answer->size_bytes, 12u);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error.message, c.error);
    EXPECT_EQ(answer.error().retry_after_seconds.has_value(), c.status == 429);
  }
  EXPECT_FALSE(plugins::resolve::is_recoverable(err("PLUGIN_MARKET_NOT_FOUND", "x")));
  EXPECT_TRUE(plugins::resolve::is_recoverable(err("PLUGIN_NETWORK", "")));
  EXPECT_FALSE(plugins::resolve::is_recoverable(err("PLUGIN_NETWOR", "")));
}

TEST(ResolveAnswer, RetryDelayAndStatusText) {
  struct Case {
    std::string headers;
    uint64_t delay;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 429 x\r\nRetry-After: 120\r\n\r\n", 60},
      {"HTTP/1.1 429 x\r\nretry-AFTER:  7 \r\n", 7},
      {"HTTP/1.1 429 x\r\nRetry-After: +5\r\n", 5},
      {"HTTP/1.1 429 x\r\nRetry-After: 0\r\n", 1},
      {"HTTP/1.1 429 x\r\nRetry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", 1},
      {"HTTP/1.1 429 x\r\n", 1},
      {"Retry-After: 3\nRetry-After: 9\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(plugins::resolve::retry_delay_seconds(c.headers), c.delay);
  }
  EXPECT_EQ(plugins::resolve::parse_status(" 200\n"), 200);
  EXPECT_EQ(plugins::resolve::parse_status("+404"), 404);
  EXPECT_EQ(plugins::resolve::parse_status("70000"), 0);
  EXPECT_EQ(plugins::resolve::parse_status("20x"), 0);
}

TEST_F(ResolveTest, RateLimitIsRetriedOnceAfterItsDelay) {
  struct Case {
    std::optional<std::string> retry_after;
    int64_t slept;
  };
  const std::vector<Case> cases = {{"120", 60}, {"0", 1}, {"Wed, 21 Oct 2026 07:28:00 GMT", 1},
                                   {std::nullopt, 1}, {"4", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("none"));
    int calls = 0;
    test_http::ScriptedServer server([&](const test_http::Recorded&) {
      ++calls;
      if (calls == 1) {
        auto r = test_http::Reply::with_body(429, R"({"error":{"code":"TOO_MANY_REQUESTS"}})");
        if (c.retry_after) r.header("Retry-After", *c.retry_after);
        return r;
      }
      return test_http::Reply::with_body(200, R"({"sha256":"ab","downloads":[{"url":"u"}]})");
    });
    ASSERT_TRUE(server.ok());
    std::vector<int64_t> slept;
    auto answer = plugins::resolve::request(server.url("/catalog.json"), "d", "p", "1",
                                            [&](std::chrono::seconds d) { slept.push_back(d.count()); });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(slept, std::vector<int64_t>{c.slept});
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_F(ResolveTest, ASecondRateLimitIsReturnedAsItIs) {
  test_http::ScriptedServer server([](const test_http::Recorded&) {
    return test_http::Reply::with_body(429, R"({"error":{"code":"TOO_MANY_REQUESTS","message":"slow down"}})")
        .header("Retry-After", "2");
  });
  ASSERT_TRUE(server.ok());
  int sleeps = 0;
  auto answer = plugins::resolve::request(server.url("/catalog.json"), "d", "p", "1",
                                          [&](std::chrono::seconds) { ++sleeps; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "PLUGIN_MARKET_RATE_LIMITED: the plugin center answered 429: slow down");
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(ResolveTest, NetworkFailuresAndAMissingCurlAreRecoverable) {
  // A port nothing listens on: bind one, then close it.
  uint16_t closed_port = 0;
  {
    test_http::ScriptedServer probe([](const test_http::Recorded&) { return test_http::Reply::status_only(200); });
    closed_port = probe.port();
  }
  const std::string catalog = "http://127.0.0.1:" + std::to_string(closed_port) + "/catalog.json";
  auto refused = plugins::resolve::request(catalog, "d", "p", "1", [](auto) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "PLUGIN_NETWORK: resolve request failed for http://127.0.0.1:" + std::to_string(closed_port) +
      "/api/v1/download/resolve: curl: (7)"))
      << refused.error().message;
  EXPECT_TRUE(plugins::resolve::is_recoverable(refused.error()));

  test_files::TempDir empty;
  test_env::EnvGuard path("PATH", empty.path().string());
  auto missing = plugins::resolve::request(catalog, "d", "p", "1", [](auto) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "PLUGIN_NETWORK: curl is required to reach the plugin center: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
