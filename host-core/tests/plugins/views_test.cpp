#include "plugins/model/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace views_test {

namespace {

namespace m = plugins::model;
using json::Value;

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

m::MarketPluginSummary full_summary() {
  return m::MarketPluginSummary{.id = "acme.notes",
                                .name = "笔记",
                                .description = "Notes",
                                .author = "Acme",
                                .icon_url = "https://example.test/i.png",
                                .latest_version = "1.1.0",
                                .downloads = 42,
                                .updated_at = "2026-12-01T00:00:00Z",
                                .categories = {"Productivity"},
                                .permission_summary = {"fs.read"},
                                .verified = true,
                                .trust = "verified",
                                .publisher_id = "acme",
                                .installed = true,
                                .installed_version = "1.0.0",
                                .update_available = true,
                                .installable = true,
                                .yanked = false};
}

TEST(MarketPluginSummaryView, KeysInByteOrder) {
  const Value v = m::to_value(full_summary());
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{
                "author", "categories", "description", "downloads", "iconUrl", "id", "installable",
                "installed", "installedVersion", "latestVersion", "name", "permissionSummary",
                "publisherId", "trust", "updateAvailable", "updatedAt", "verified", "yanked"}));
  EXPECT_EQ(v.at("downloads"), Value(42u));
  EXPECT_EQ(v.at("name"), Value("笔记"));
  EXPECT_EQ(m::to_value(std::vector<m::MarketPluginSummary>{full_summary()}), Value::array({v}));
  EXPECT_EQ(m::to_value(std::vector<m::MarketPluginSummary>{}), Value::array());
}

TEST(MarketPluginSummaryView, AbsentValuesAreLeftOutNeverNull) {
  // Not installed, no icon, downloads or publisher, every version withdrawn.
  const m::MarketPluginSummary s{.id = "x",
                                 .name = "X",
                                 .description = "",
                                 .author = "A",
                                 .latest_version = "0.0.0",
                                 .updated_at = "2026-12-13T23:00:00.000Z",
                                 .trust = "unknown",
                                 .yanked = true};
  const Value v = m::to_value(s);
  EXPECT_EQ(v, Value::parse(R"({"author":"A","categories":[],"description":"","id":"x",)"
                            R"("installable":false,"installed":false,"latestVersion":"0.0.0",)"
                            R"("name":"X","permissionSummary":[],"trust":"unknown",)"
                            R"("updateAvailable":false,"updatedAt":"2026-12-13T23:00:00.000Z",)"
                            R"("verified":false,"yanked":true})"));
}

TEST(MarketPluginDetailView, OneObjectWithSummaryAndDetailKeys) {
  m::MarketVersion newest{.version = "1.1.0", .published_at = "t2", .permissions = {"fs.read"}};
  m::MarketVersion older{.version = "1.0.0",
                         .published_at = "t1",
                         .changelog = "first",
                         .permissions = {},
                         .yanked = true,
                         .review = m::MarketReview{}};
  m::MarketPluginDetail d{.summary = full_summary(),
                          .readme_markdown = "# Notes",
                          .versions = {newest, older},
                          .homepage = "https://example.test",
                          .repository = "https://example.test/r",
                          .permissions = {"fs.read"},
                          .safety_notes = "Reads files"};
  const Value v = m::to_value(d);
  EXPECT_EQ(
      keys_of(v),
      (std::vector<std::string>{
          "author",          "categories", "description",       "downloads",   "homepage",
          "iconUrl",         "id",         "installable",       "installed",   "installedVersion",
          "latestVersion",   "name",       "permissionSummary", "permissions", "publisherId",
          "readmeMarkdown",  "repository", "safetyNotes",       "screenshots", "trust",
          "updateAvailable", "updatedAt",  "verified",          "versions",    "yanked"}));
  EXPECT_EQ(v.at("screenshots"), Value::array());
  EXPECT_EQ(v.at("permissions"), v.at("permissionSummary"));
  // Versions in the given order, each in its own value form.
  EXPECT_EQ(v.at("versions"), Value::array({m::to_value(newest), m::to_value(older)}));
  EXPECT_FALSE(v.at("versions").at(0).contains("changelog"));
  EXPECT_EQ(v.at("versions").at(1).at("review"), Value::object());

  // The detail's own optionals are left out too.
  m::MarketPluginDetail bare{.summary = m::MarketPluginSummary{.id = "b"}};
  const Value b = m::to_value(bare);
  for (const char* gone : {"readmeMarkdown", "homepage", "repository", "safetyNotes",
                           "installedVersion", "iconUrl", "downloads", "publisherId"}) {
    EXPECT_FALSE(b.contains(gone)) << gone;
  }
  EXPECT_EQ(b.at("versions"), Value::array());
  EXPECT_EQ(b.at("screenshots"), Value::array());
}

}  // namespace

}  // namespace views_test
