// A marketplace on 127.0.0.1 for the catalogue, search, install and update tests: one scripted
// server answers the catalogue URLs of the three channels, the plug-in centre's resolve and the
// packages, from a table of routes the test fills; a manager is opened with those URLs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/env.h"
#include "common/files.h"
#include "common/scripted_http.h"
#include "plugins/marketplace/catalog.h"
#include "plugins/registry.h"
#include "text/sha256.h"

namespace market_test {

namespace fs = std::filesystem;
using plugins::progress::InstallPhase;
using plugins::progress::InstallProgress;

class Routes {
 public:
  void set(const std::string& target, test_http::Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  void remove(const std::string& target) {
    std::lock_guard lock(mu_);
    replies_.erase(target);
  }
  size_t hits(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(target);
    return it == hits_.end() ? 0 : it->second;
  }
  test_http::ScriptedServer::Script script() {
    return [this](const test_http::Recorded& rq) {
      std::lock_guard lock(mu_);
      ++hits_[rq.target];
      auto it = replies_.find(rq.target);
      // The host's built-in client reads until the server closes.
      test_http::Reply reply =
          it == replies_.end() ? test_http::Reply::with_body(404, "not found") : it->second;
      reply.close_after = true;
      return reply;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, test_http::Reply> replies_;
  std::map<std::string, size_t> hits_;
};

// A small valid plug-in package.
inline std::string package_bytes(const std::string& id, const std::string& version,
                                 const std::string& permissions_json = "[]",
                                 bool with_main = true) {
  const std::string manifest = R"({"schemaVersion":1,"id":")" + id + R"(","name":"Demo","version":")" + version +
                               R"(","main":"main.js","permissions":)" + permissions_json + "}";
  plugins::marketplace::catalog::ZipFiles files = {{"manifest.json", manifest}};
  if (with_main) files.push_back({"main.js", "module.exports = {};\n"});
  return plugins::marketplace::catalog::make_zip(files);
}

inline plugins::model::MarketVersion version_of(const std::string& version, const std::string& url,
                                                const std::string& bytes) {
  plugins::model::MarketVersion v;
  v.version = version;
  v.published_at = "2026-01-01T00:00:00Z";
  v.shasum = text::sha256_hex(bytes);
  v.url = url;
  v.size_bytes = bytes.size();
  return v;
}

inline plugins::model::MarketCatalogEntry entry_of(const std::string& id,
                                                   std::vector<plugins::model::MarketVersion> v) {
  plugins::model::MarketCatalogEntry e;
  e.id = id;
  e.name = "Demo " + id;
  e.description = "A demo plug-in";
  e.author = "tester";
  e.versions = std::move(v);
  return e;
}

class RecordingObserver : public plugins::progress::InstallObserver {
 public:
  void progress(InstallProgress event) override {
    if (cancel_on && event.phase == *cancel_on) cancel = true;
    events.push_back(std::move(event));
  }
  bool cancelled() override { return cancel; }
  std::vector<InstallPhase> phases() const {
    std::vector<InstallPhase> out;
    for (const auto& e : events)
      if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
    return out;
  }
  std::vector<InstallProgress> failures() const {
    std::vector<InstallProgress> out;
    for (const auto& e : events)
      if (e.error) out.push_back(e);
    return out;
  }
  std::vector<InstallProgress> events;
  std::optional<InstallPhase> cancel_on;
  bool cancel = false;
};

class MarketFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  fs::path root() const { return dir_.path() / "data"; }
  std::string official() const { return server_.url("/official/catalog.json"); }
  std::string github() const { return server_.url("/gh/catalog.json"); }
  std::string mirror() const { return server_.url("/mirror/catalog.json"); }

  plugins::registry::MarketSetup setup() const {
    plugins::registry::MarketSetup s;
    s.endpoints = {official(), github(), mirror()};
    return s;
  }

  plugins::registry::PluginManager open(
      plugins::marketplace::MarketChannel channel = plugins::marketplace::MarketChannel::Github,
      std::optional<std::string> custom = std::nullopt) {
    return plugins::registry::PluginManager::open_with_builtin_dir(root(), channel, custom,
                                                                   std::nullopt, setup());
  }

  void serve_catalog(const std::string& target, const plugins::model::MarketCatalogFile& file) {
    routes_.set(target, test_http::Reply::with_body(200, plugins::model::write_catalog(file)));
  }
  void serve(const std::string& target, const std::string& bytes) {
    routes_.set(target, test_http::Reply::with_body(200, bytes));
  }

  fs::path catalog_file() const { return root() / "plugins" / "market" / "catalog.json"; }
  fs::path meta_file() const { return root() / "plugins" / "market" / "cache-meta.json"; }

  // A port nothing listens on.
  static uint16_t closed_port() {
    test_http::ScriptedServer probe([](const test_http::Recorded&) {
      return test_http::Reply::status_only(200);
    });
    return probe.port();
  }

  test_files::TempDir dir_;
  test_env::EnvGuard no_override_{"QUOR_AGENT_PLUGIN_MARKET_URL", nullptr};
  Routes routes_;
  test_http::ScriptedServer server_{routes_.script()};
};

}  // namespace market_test
