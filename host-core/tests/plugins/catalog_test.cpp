#include "plugins/model/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace m = plugins::model;
using json::Value;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// A catalogue of one entry with one version; `entry_extra` and `version_extra` go before the
// closing braces of the entry and the version.
std::string doc(const std::string& version_extra, const std::string& entry_extra = "") {
  return R"({"plugins":[{"id":"a","name":"A","description":"d","author":"x","versions":[)"
         R"({"version":"1.0.0","publishedAt":"t","permissions":[])" +
         version_extra + "}]" + entry_extra + "}]}";
}

TEST(MarketCatalogRead, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: must read
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"{}\n\r\n", ""},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[]", "invalid type: sequence, expected struct MarketCatalogFile at line 1 column 1"},
      {"null", "invalid type: null, expected struct MarketCatalogFile at line 1 column 4"},
      {doc(""), ""},
      // Document level.
      {R"({"provider_id":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"schema_version":2})", ""},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"schema_version":1e0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"plugins":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"name":null,"homepage":null,"artifact_base_url":null,"schemaVersion":"x"})", ""},
      // Entry level.
      {R"({"plugins":[{"id":"a","name":"A","description":"d","author":"x"}]})",
       "missing field `versions` at line 1 column 64"},
      {R"({"plugins":[{"id":"a","name":"A","description":"d","author":"x","versions":[]}]})", ""},
      {R"({"plugins":[{"description":"d","versions":[]}]})",
       "missing field `id` at line 1 column 45"},
      {R"({"plugins":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1 column 27"},
      {doc("", R"(,"screenshots":["s.png"],"verified":true)"), ""},
      {doc("", R"(,"downloads":12.0)"),
       "invalid type: floating point `12.0`, expected u64 at line 1 column 148"},
      {doc("", R"(,"downloads":-3)"),
       "invalid value: integer `-3`, expected u64 at line 1 column 146"},
      {doc("", R"(,"downloads":18446744073709551615,"downloads_total":1)"), ""},
      {doc("", R"(,"verified":null)"),
       "invalid type: null, expected a boolean at line 1 column 147"},
      {doc("", R"(,"i18n":{"en":{"name":5}})"),
       "invalid type: integer `5`, expected a string at line 1 column 154"},
      // Version level.
      {R"({"plugins":[{"id":"a","name":"A","description":"d","author":"x","versions":[)"
       R"({"version":"1","publishedAt":"t"}]}]})",
       "missing field `permissions` at line 1 column 109"},
      {doc(R"(,"sizeBytes":"12")"),
       "invalid type: string \"12\", expected u64 at line 1 column 146"},
      {doc(R"(,"sizeBytes":1e3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 145"},
      {doc(R"(,"shasum":null)"), "invalid type: null, expected a string at line 1 column 143"},
      {doc(R"(,"review":null,"published_at":"x")"), ""},
      {doc(R"(,"provenance":{"builder":"ci"})"),
       "missing field `sourceRepository` at line 1 column 159"},
  };
  for (const auto& c : cases) {
    auto r = m::read_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

TEST(MarketCatalogRead, DefaultsOfEachLevel) {
  auto empty = m::read_catalog("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, m::MarketCatalogFile{});
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_EQ(empty->provider_id, "official");
  EXPECT_TRUE(empty->plugins.empty());

  auto r = m::read_catalog(doc(R"(,"review":{})"));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const m::MarketVersion& v = r->plugins.at(0).versions.at(0);
  EXPECT_EQ(v.shasum, "");
  EXPECT_EQ(v.url, "");
  EXPECT_EQ(v.size_bytes, 0u);
  EXPECT_FALSE(v.yanked);
  ASSERT_TRUE(v.review.has_value());
  EXPECT_EQ(*v.review, m::MarketReview{});
  EXPECT_EQ(m::to_value(*v.review), Value::object());

  auto no_review = m::read_catalog(doc(R"(,"review":null)"));
  ASSERT_TRUE(no_review.has_value());
  EXPECT_FALSE(no_review->plugins.at(0).versions.at(0).review.has_value());
}

// The file form, byte for byte.
TEST(MarketCatalogWrite, PrettyTextByteForByte) {
  const std::string input = R"({
  "schema_version": 2,
  "unknown_top": {"a": [1, 2]},
  "name": "Official — 官方",
  "plugins": [
    {
      "id": "acme.notes",
      "name": "Notes",
      "description": "Take notes",
      "author": "Acme",
      "screenshots": ["x.png"],
      "categories": ["Productivity"],
      "downloads": 42,
      "i18n": {"zh-CN": {"name": "笔记", "extra": 1}, "en": {"safetyNotes": "Reads files"}},
      "versions": [
        {
          "version": "1.1.0",
          "publishedAt": "2026-12-01T00:00:00Z",
          "shasum": "ABCD",
          "url": "pkgs/notes-1.1.0.tarnplug",
          "sizeBytes": 1024,
          "permissions": ["fs.read"],
          "yanked": true,
          "yankedReason": "broken",
          "provenance": {"sourceRepository": "https://example.test/notes", "builtAt": "then", "x": 0},
          "review": {"decision": "approve", "note": "n"},
          "keyId": "k1",
          "published_at": "ignored"
        },
        {"version": "1.0.0", "publishedAt": "2026-11-01T00:00:00Z", "permissions": [], "review": {}}
      ]
    }
  ]
}
)";
  const std::string expected = R"({
  "schema_version": 2,
  "provider_id": "official",
  "catalog_id": null,
  "name": "Official — 官方",
  "homepage": null,
  "updated_at": null,
  "generated_at": null,
  "policy_version": null,
  "artifact_base_url": null,
  "plugins": [
    {
      "id": "acme.notes",
      "name": "Notes",
      "description": "Take notes",
      "author": "Acme",
      "icon_url": null,
      "categories": [
        "Productivity"
      ],
      "verified": false,
      "trust": null,
      "publisher_id": null,
      "downloads": 42,
      "homepage": null,
      "repository": null,
      "readme_markdown": null,
      "i18n": {
        "en": {
          "safetyNotes": "Reads files"
        },
        "zh-CN": {
          "name": "笔记"
        }
      },
      "safety_notes": null,
      "versions": [
        {
          "version": "1.1.0",
          "publishedAt": "2026-12-01T00:00:00Z",
          "shasum": "ABCD",
          "url": "pkgs/notes-1.1.0.tarnplug",
          "sizeBytes": 1024,
          "permissions": [
            "fs.read"
          ],
          "yanked": true,
          "yankedReason": "broken",
          "provenance": {
            "sourceRepository": "https://example.test/notes",
            "builtAt": "then"
          },
          "review": {
            "decision": "approve"
          },
          "keyId": "k1"
        },
        {
          "version": "1.0.0",
          "publishedAt": "2026-11-01T00:00:00Z",
          "shasum": "",
          "url": "",
          "sizeBytes": 0,
          "permissions": [],
          "yanked": false,
          "review": {}
        }
      ]
    }
  ]
})";
  auto r = m::read_catalog(input);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const std::string written = m::write_catalog(*r);
  EXPECT_EQ(written, expected);
  // Read, write, read: equal records and the same text; only the unknown keys were lost.
  auto again = m::read_catalog(written);
  ASSERT_TRUE(again.has_value()) << error_of(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(m::write_catalog(*again), written);
  EXPECT_EQ(m::write_catalog(m::MarketCatalogFile{}),
            "{\n  \"schema_version\": 1,\n  \"provider_id\": \"official\",\n  \"catalog_id\": null,"
            "\n  \"name\": null,\n  \"homepage\": null,\n  \"updated_at\": null,\n"
            "  \"generated_at\": null,\n  \"policy_version\": null,\n"
            "  \"artifact_base_url\": null,\n  \"plugins\": []\n}");
}

TEST(MarketCatalogWrite, EveryKnownValueSurvives) {
  m::MarketCatalogFile c;
  c.schema_version = 7;
  c.provider_id = "mirror";
  c.catalog_id = "cat";
  c.name = "N";
  c.homepage = "h";
  c.updated_at = "u";
  c.generated_at = "g";
  c.policy_version = "p";
  c.artifact_base_url = "https://cdn.example.test/";
  m::MarketCatalogEntry e;
  e.id = "e";
  e.name = "E";
  e.description = "";
  e.author = "A";
  e.icon_url = "i";
  e.categories = {"a", "b"};
  e.verified = true;
  e.trust = " Verified ";
  e.publisher_id = "pub";
  e.downloads = 18446744073709551615ull;
  e.homepage = "hp";
  e.repository = "repo";
  e.readme_markdown = "# R\n\n\"quoted\"";
  e.i18n = m::PluginDisplayI18nMap{{"en", {"n", "d", "s"}}, {"", {}}};
  e.safety_notes = "careful";
  m::MarketVersion v;
  v.version = "2.0.0";
  v.published_at = "now";
  v.changelog = "c";
  v.min_quor_agent = "0.0.1";
  v.shasum = "ff";
  v.url = "file:///tmp/p.tarnplug";
  v.size_bytes = 5;
  v.permissions = {"x"};
  v.yanked_reason = "r";
  v.provenance = m::MarketProvenance{"repo", "ref", "commit", "path", "builder", "at"};
  v.review = m::MarketReview{"d", "r", "pv", "ra"};
  v.signature = "sig";
  v.signature_alg = "ed25519";
  v.key_id = "kid";
  e.versions = {v, m::MarketVersion{.version = "1", .published_at = "then"}};
  c.plugins = {e, e};
  auto back = m::read_catalog(m::write_catalog(c));
  ASSERT_TRUE(back.has_value()) << error_of(back);
  EXPECT_EQ(*back, c);
}

TEST(MarketVersionRecord, ValueFormAndClone) {
  m::MarketVersion v;
  v.version = "1.0.0";
  v.published_at = "t";
  v.permissions = {"fs.read"};
  v.provenance = m::MarketProvenance{.source_repository = "r"};
  Value value = m::to_value(v);
  EXPECT_EQ(value.dump(),
            R"({"permissions":["fs.read"],"provenance":{"sourceRepository":"r"},)"
            R"("publishedAt":"t","shasum":"","sizeBytes":0,"url":"","version":"1.0.0",)"
            R"("yanked":false})");

  v.changelog = "c";
  v.min_quor_agent = "0";
  v.yanked_reason = "y";
  v.review = m::MarketReview{.risk = "low"};
  v.signature = "s";
  v.signature_alg = "a";
  v.key_id = "k";
  std::vector<std::string> keys;
  value = m::to_value(v);
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"changelog", "keyId", "minquorAgent", "permissions",
                                            "provenance", "publishedAt", "review", "shasum",
                                            "signature", "signatureAlg", "sizeBytes", "url",
                                            "version", "yanked", "yankedReason"}));

  m::MarketVersion copy = v.clone();
  EXPECT_EQ(copy, v);
  copy.provenance->source_repository = "other";
  copy.review->risk = "high";
  EXPECT_EQ(v.provenance->source_repository, "r");
  EXPECT_EQ(v.review->risk, "low");
}

}  // namespace
