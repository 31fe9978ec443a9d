#include "plugins/model/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"

namespace summary_test {

namespace {

namespace m = plugins::model;
using json::Value;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// A summary with only the seven required keys, as one line; `extra` goes before the last brace.
std::string minimal(const std::string& extra = "") {
  return R"({"id":"p","name":"P","version":"1.0.0","enabled":true,"source":"installed",)"
         R"("status":"ready","permissions":[])" +
         extra + "}";
}

std::vector<std::string> keys_in_text_order(const std::string& object_text) {
  // The top-level keys of a pretty object, from its lines indented by exactly four blanks
  // (members of the first element of a document).
  std::vector<std::string> keys;
  size_t at = 0;
  while ((at = object_text.find("\n    \"", at)) != std::string::npos) {
    at += 6;
    keys.push_back(object_text.substr(at, object_text.find('"', at) - at));
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Reading.

struct ReadCase {
  std::string document;
  std::string error;  // empty: must read
};

TEST(PluginRegistryDocument, ReadTable) {
  const std::vector<ReadCase> cases = {
      {"[]", ""},
      {" [ ] \n\r\n\t", ""},
      {"[" + minimal() + "]", ""},
      {"[" + minimal() + "]\n\n", ""},
      // Anything but white space after the array.
      {"[][]", "trailing characters at line 1 column 3"},
      {"[],", "trailing characters at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      // The document is an array, its elements objects.
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[5]", "invalid type: integer `5`, expected struct PluginSummary at line 1 column 2"},
      {"[[]]", "invalid type: sequence, expected struct PluginSummary at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Required keys: the first missing one in field order, at the closing brace.
      {R"([{"id":"p"}])", "missing field `name` at line 1 column 11"},
      {R"([{"permissions":[],"enabled":true}])", "missing field `id` at line 1 column 34"},
      {"[" + minimal() + "," +
           R"({"id":"q","name":"Q","version":"1","enabled":false,"source":"dev","permissions":[]})" +
           "]",
       "missing field `status` at line 1 column 194"},
      {R"([{"id":"p","name":"P","version":"1","enabled":true,"source":"s","status":"ready"}])",
       "missing field `permissions` at line 1 column 81"},
      // A known key twice, also when the two values agree; other letter case is another key.
      {"[" + minimal(R"(,"id":"p")") + "]", "duplicate field `id` at line 1 column 115"},
      {"[" + minimal(R"(,"ID":"x","Name":5)") + "]", ""},
      // Null: absent for optional fields, a wrong type for required and defaulted ones.
      {"[" + minimal(R"(,"fs":null,"errorMessage":null,"ui":null,"i18n":null)") + "]", ""},
      {R"([{"id":null}])", "invalid type: null, expected a string at line 1 column 11"},
      {"[" + minimal(R"(,"bundled":null)") + "]",
       "invalid type: null, expected a boolean at line 1 column 124"},
      {"[" + minimal(R"(,"settings":null)") + "]",
       "invalid type: null, expected a sequence at line 1 column 125"},
      {"[" + minimal(R"(,"scope":null)") + "]",
       "invalid type: null, expected struct ActivationScope at line 1 column 122"},
      // Wrong types, also inside lists.
      {"[" + minimal(R"(,"capabilities":["a",1])") + "]",
       "invalid type: integer `1`, expected a string at line 1 column 131"},
      {"[" + minimal(R"(,"autoUpdate":"yes")") + "]",
       "invalid type: string \"yes\", expected a boolean at line 1 column 128"},
      // Panel window sizes are u32.
      {"[" + minimal(R"(,"ui":{"width":640,"height":4294967295})") + "]", ""},
      {"[" + minimal(R"(,"ui":{"width":640.5})") + "]",
       "invalid type: floating point `640.5`, expected u32 at line 1 column 129"},
      {"[" + minimal(R"(,"ui":{"width":-1})") + "]",
       "invalid value: integer `-1`, expected u32 at line 1 column 126"},
      {"[" + minimal(R"(,"ui":{"height":4294967296})") + "]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 135"},
      {"[" + minimal(R"(,"ui":{"width":6e2})") + "]",
       "invalid type: floating point `600.0`, expected u32 at line 1 column 127"},
      // Required keys of nested records fail the whole document.
      {"[" + minimal(R"(,"marketplace":{"shasum":"ab"})") + "]",
       "missing field `providerId` at line 1 column 139"},
      {"[" + minimal(R"(,"marketplace":{"providerId":"o","provenance":{"builder":"ci"}})") + "]",
       "missing field `sourceRepository` at line 1 column 171"},
      {"[" + minimal(R"(,"updateAvailable":{"version":"2","shasum":"ab"})") + "]",
       "missing field `url` at line 1 column 157"},
      {"[" + minimal(R"(,"yanked":{"reason":"bad"})") + "]",
       "missing field `version` at line 1 column 135"},
      {"[" + minimal(R"(,"settings":[{"key":"k","type":"string"}])") + "]",
       "missing field `title` at line 1 column 149"},
      {"[" +
           minimal(
               R"(,"settings":[{"key":"k","title":"K","type":"select","enum":[{"label":"a"}]}])") +
           "]",
       "missing field `value` at line 1 column 182"},
      {"[" + minimal(R"(,"scope":{"projects":[]})") + "]",
       "missing field `mode` at line 1 column 133"},
      // Unknown keys at any depth are skipped, whatever their value.
      {"[" +
           minimal(
               R"(,"extra":{"deep":[1,{"x":null}]},"ui":{"z":[]},)"
               R"("marketplace":{"providerId":"o","q":1,"provenance":{"sourceRepository":"r","w":{}}})") +
           "]",
       ""},
      // Malformed JSON inside a record.
      {"[" + minimal(R"(,"ui":{"panel":"p")") + "]",
       "expected `,` or `}` at line 1 column 129"},
      // Position across lines.
      {"[\n  {\n    \"id\": \"p\"\n  }\n]", "missing field `name` at line 4 column 3"},
  };
  for (const auto& c : cases) {
    auto r = m::read_registry_document(c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.document << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.document;
    }
  }
}

TEST(PluginRegistryDocument, UnknownKeysAtEveryDepthAreDropped) {
  const std::string doc =
      "[" +
      minimal(
          R"(,"extra":{"deep":[1,{"x":null}]},"ui":{"z":[],"panel":"p.html"},)"
          R"("marketplace":{"providerId":"o","q":1,"provenance":{"sourceRepository":"r","w":{}}},)"
          R"("settings":[{"key":"k","title":"K","type":"select","u":2,)"
          R"("enum":[{"label":"a","value":1,"v":3}]}])") +
      "]";
  auto r = m::read_registry_document(doc);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const std::string written = m::write_registry_document(*r);
  for (const char* gone : {"extra", "deep", "\"z\"", "\"q\"", "\"w\"", "\"u\"", "\"v\""}) {
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  }
  auto again = m::read_registry_document(written);
  ASSERT_TRUE(again.has_value()) << error_of(again);
  EXPECT_EQ(*again, *r);
  ASSERT_TRUE(r->at(0).ui.has_value());
  EXPECT_EQ(r->at(0).ui->panel, "p.html");
  EXPECT_EQ(r->at(0).settings.at(0).options.at(0).value, Value(1));
}

TEST(PluginRegistryDocument, RequiredKeysAloneTakeTheDefaults) {
  auto r = m::read_registry_document("[" + minimal() + "]");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  ASSERT_EQ(r->size(), 1u);
  const m::PluginSummary& s = r->front();
  EXPECT_EQ(s.scope.mode, activation::ActivationMode::kGlobal);
  EXPECT_TRUE(s.scope.projects.empty());
  EXPECT_FALSE(s.bundled);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_TRUE(s.settings.empty());
  EXPECT_FALSE(s.error_message || s.path || s.description || s.author || s.installed_at ||
               s.updated_at || s.marketplace || s.auto_update || s.update_available || s.yanked ||
               s.ui || s.fs || s.i18n);

  const std::string written = m::write_registry_document(*r);
  EXPECT_EQ(keys_in_text_order(written),
            (std::vector<std::string>{"id", "name", "version", "enabled", "scope", "source",
                                      "bundled", "status", "permissions", "capabilities"}));
}

// ---------------------------------------------------------------------------------------------
// The pretty document, byte for byte.

m::PluginSummary full_summary() {
  m::PluginSummary s;
  s.id = "acme.notes";
  s.name = "Notes";
  s.version = "1.2.0";
  s.enabled = true;
  s.scope.mode = activation::ActivationMode::kProjects;
  s.scope.projects = {"/work/app"};
  s.source = "marketplace";
  s.status = "ready";
  s.permissions = {"fs.read"};
  s.path = "/data/plugins/installed/acme.notes";
  s.description = "Takes notes — naïvely";
  s.author = "Acme";
  s.installed_at = "2026-12-13T10:00:00.000Z";
  s.updated_at = "2026-12-13T11:00:00.000Z";
  m::PluginMarketplaceMeta meta;
  meta.provider_id = "official";
  meta.trust = "verified";
  meta.provenance =
      m::MarketProvenance{.source_repository = "https://example.test/r", .source_commit = "abc123"};
  s.marketplace = meta;
  s.auto_update = false;
  s.update_available = m::PluginUpdateInfo{.version = "1.3.0", .shasum = "ff", .url = "u"};
  s.yanked = m::PluginYankNotice{.version = "1.2.0"};
  s.ui = m::PluginUiMeta{.panel = "panel.html", .width = 640, .title = Value{{"zh-CN", "笔记"}}};
  s.fs = Value::object();
  m::PluginSettingDefinition setting;
  setting.key = "mode";
  setting.title = "Mode";
  setting.type = "select";
  setting.default_value = Value("a");
  setting.options = {{"A", Value("a")}, {"None", Value(nullptr)}};
  s.settings = {setting};
  s.i18n = m::PluginDisplayI18nMap{{"zh-CN", {.name = "笔记"}}};
  return s;
}

TEST(PluginRegistryDocument, PrettyTextByteForByte) {
  const std::string expected = R"([
  {
    "id": "acme.notes",
    "name": "Notes",
    "version": "1.2.0",
    "enabled": true,
    "scope": {
      "mode": "projects",
      "projects": [
        "/work/app"
      ]
    },
    "source": "marketplace",
    "bundled": false,
    "status": "ready",
    "permissions": [
      "fs.read"
    ],
    "path": "/data/plugins/installed/acme.notes",
    "capabilities": [],
    "description": "Takes notes — naïvely",
    "author": "Acme",
    "installedAt": "2026-12-13T10:00:00.000Z",
    "updatedAt": "2026-12-13T11:00:00.000Z",
    "marketplace": {
      "providerId": "official",
      "trust": "verified",
      "provenance": {
        "sourceRepository": "https://example.test/r",
        "sourceCommit": "abc123"
      }
    },
    "autoUpdate": false,
    "updateAvailable": {
      "version": "1.3.0",
      "shasum": "ff",
      "url": "u",
      "permissionDiff": []
    },
    "yanked": {
      "version": "1.2.0"
    },
    "ui": {
      "panel": "panel.html",
      "width": 640,
      "title": {
        "zh-CN": "笔记"
      }
    },
    "fs": {},
    "settings": [
      {
        "key": "mode",
        "title": "Mode",
        "type": "select",
        "default": "a",
        "enum": [
          {
            "label": "A",
            "value": "a"
          },
          {
            "label": "None",
            "value": null
          }
        ],
        "scope": "plugin"
      }
    ]
  },
  {
    "id": "x",
    "name": "X",
    "version": "0",
    "enabled": false,
    "scope": {
      "mode": "global",
      "projects": []
    },
    "source": "dev",
    "bundled": true,
    "status": "disabled",
    "permissions": [],
    "capabilities": [
      "network"
    ],
    "ui": {}
  }
])";
  m::PluginSummary second;
  second.id = "x";
  second.name = "X";
  second.version = "0";
  second.source = "dev";
  second.bundled = true;
  second.status = "disabled";
  second.capabilities = {"network"};
  second.ui = m::PluginUiMeta{};
  const std::vector<m::PluginSummary> list = {full_summary(), second};
  EXPECT_EQ(m::write_registry_document(list), expected);
  EXPECT_EQ(m::write_registry_document({}), "[]");

  // Read back: every field but `i18n`, which is never written.
  auto back = m::read_registry_document(expected);
  ASSERT_TRUE(back.has_value()) << error_of(back);
  std::vector<m::PluginSummary> without_i18n = list;
  without_i18n[0].i18n.reset();
  EXPECT_EQ(*back, without_i18n);
}

TEST(PluginRegistryDocument, OmissionEdges) {
  // Null optionals read as absent and are not written back; an absent autoUpdate stays absent;
  // an i18n map is kept in memory only; a setting without scope gets "plugin"; an empty enum is
  // left out; an option's null value is kept.
  auto r = m::read_registry_document(
      "[" +
      minimal(R"(,"fs":null,"errorMessage":null,"i18n":{"en":{"name":"E"},"en":{"name":"E2"}},)"
              R"("settings":[{"key":"k","title":"T","type":"string","enum":[]},)"
              R"({"key":"j","title":"J","type":"select","scope":"user",)"
              R"("enum":[{"label":"n","value":null}]}])") +
      "]");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const m::PluginSummary& s = r->front();
  EXPECT_FALSE(s.fs.has_value());
  EXPECT_FALSE(s.error_message.has_value());
  EXPECT_FALSE(s.auto_update.has_value());
  ASSERT_TRUE(s.i18n.has_value());
  EXPECT_EQ(s.i18n->at("en").name, "E2");  // a locale given twice keeps the last
  ASSERT_EQ(s.settings.size(), 2u);
  EXPECT_EQ(s.settings[0].scope, "plugin");
  EXPECT_EQ(s.settings[1].scope, "user");
  EXPECT_TRUE(s.settings[1].options.at(0).value.is_null());

  const Value v = m::to_value(s);
  EXPECT_FALSE(v.contains("fs"));
  EXPECT_FALSE(v.contains("errorMessage"));
  EXPECT_FALSE(v.contains("autoUpdate"));
  EXPECT_FALSE(v.contains("i18n"));
  EXPECT_EQ(v.at("settings").at(0),
            (Value{{"key", "k"}, {"title", "T"}, {"type", "string"}, {"scope", "plugin"}}));
  EXPECT_EQ(v.at("settings").at(1).at("enum"), Value::parse(R"([{"label":"n","value":null}])"));

  const std::string text = m::write_registry_document(*r);
  for (const char* gone : {"\"fs\"", "errorMessage", "autoUpdate", "i18n", "E2"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(text.find("\"value\": null"), std::string::npos);

  m::PluginSummary off = s;
  off.auto_update = false;
  EXPECT_EQ(m::to_value(off).at("autoUpdate"), Value(false));
}

// ---------------------------------------------------------------------------------------------
// Value forms.

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(PluginSummaryValue, KeysInByteOrderAndSameOmissionsAsTheFile) {
  const m::PluginSummary s = full_summary();
  const Value v = m::to_value(s);
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{
                "author",  "autoUpdate", "bundled",     "capabilities",    "description",
                "enabled", "fs",         "id",          "installedAt",     "marketplace",
                "name",    "path",       "permissions", "scope",           "settings",
                "source",  "status",     "ui",          "updateAvailable", "updatedAt",
                "version", "yanked"}));
  // The compact text of the value holds the same data as the pretty file.
  auto from_file = m::read_registry_document(m::write_registry_document({s}));
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(m::to_value(from_file->front()), v);
  EXPECT_EQ(
      v.at("marketplace"),
      Value::parse(R"({"providerId":"official","trust":"verified","provenance":)"
                   R"({"sourceRepository":"https://example.test/r","sourceCommit":"abc123"}})"));
  EXPECT_EQ(v.at("scope"), Value::parse(R"({"mode":"projects","projects":["/work/app"]})"));
  EXPECT_EQ(m::to_value(std::vector<m::PluginSummary>{s, s}), Value::array({v, v}));
}

TEST(PluginSummaryValue, InstallResultsAndUpdates) {
  m::InstallResult result{.plugin = full_summary(), .upgraded = true, .permission_diff = {}};
  const Value v = m::to_value(result);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"permissionDiff", "plugin", "upgraded"}));
  EXPECT_EQ(v.at("permissionDiff"), Value::array());
  EXPECT_EQ(v.at("plugin"), m::to_value(full_summary()));
  EXPECT_EQ(m::to_value(std::vector<m::InstallResult>{result}), Value::array({v}));

  m::PluginUpdateInfo update{
      .version = "2", .changelog = "fixes", .shasum = "ab", .url = "u", .permission_diff = {"net"}};
  EXPECT_EQ(m::to_value(std::vector<m::PluginUpdateInfo>{update}),
            Value::parse(R"([{"changelog":"fixes","permissionDiff":["net"],"shasum":"ab",)"
                         R"("url":"u","version":"2"}])"));
  EXPECT_EQ(m::to_value(m::MarketProvenance{.source_repository = "r", .built_at = "t"}),
            Value::parse(R"({"builtAt":"t","sourceRepository":"r"})"));
}

TEST(PluginSummaryRecord, CopiesAreDeep) {
  const m::PluginSummary original = full_summary();
  m::PluginSummary copy = original;
  copy.i18n->at("zh-CN").name = "changed";
  copy.marketplace->provenance->source_repository = "changed";
  copy.settings[0].options[0].value = 5;
  EXPECT_EQ(original.i18n->at("zh-CN").name, "笔记");
  EXPECT_EQ(original.marketplace->provenance->source_repository, "https://example.test/r");
  EXPECT_EQ(original.settings[0].options[0].value, Value("a"));
}

}  // namespace

}  // namespace summary_test
