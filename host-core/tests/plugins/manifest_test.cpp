#include "plugins/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_fixture.h"
#include "plugins/manifest/acceptance.h"

namespace {

namespace mf = plugins::manifest;
using json::Value;

// The five required keys on one line (texts as given); `extra` goes before the closing brace.
std::string manifest_text(const std::string& id, const std::string& name,
                          const std::string& version, const std::string& main,
                          const std::string& extra = "") {
  return R"({"schemaVersion":1,"id":")" + id + R"(","name":")" + name + R"(","version":")" +
         version + R"(","main":")" + main + "\"" + extra + "}";
}

std::string minimal(const std::string& extra = "") {
  return manifest_text("demo.hello", "Hello", "1.0.0", "index.js", extra);
}

std::string with_main(const std::string& main) {
  return manifest_text("demo.hello", "Hello", "1.0.0", main);
}

std::string with_id(const std::string& id) {
  return manifest_text(id, "Hello", "1.0.0", "index.js");
}

// ---------------------------------------------------------------------------------------------
// Reading.

TEST(PluginManifestReader, OnlyTheRequiredKeys) {
  const auto m = mf::parse_manifest(minimal());
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(*m, (mf::PluginManifest{.schema_version = 1,
                                    .id = "demo.hello",
                                    .name = "Hello",
                                    .version = "1.0.0",
                                    .main = "index.js"}));
  EXPECT_FALSE(m->enabled_by_default.has_value());
}

TEST(PluginManifestReader, EveryKey) {
  const std::string text = R"({
  "schemaVersion": 4294967295,
  "id": " demo.hello ",
  "name": "Hello",
  "version": "1.0.0",
  "main": "dist/index.js",
  "renderer": "",
  "rendererActions": ["open", "open"],
  "rendererCallMethods": [],
  "description": "Says hello",
  "i18n": {"zh-CN": {"name": "first"}, "en": {"name": "Hi"}, "zh-CN": {"name": "你好"}},
  "author": "Acme",
  "permissions": ["b", "a", "b"],
  "contributes": {"commands": [1], "commands": [{"id": "x"}]},
  "ui": {"panel": "panel.html", "width": 320},
  "fs": [1, {"a": null}],
  "enabledByDefault": false,
  "homepage": {"ignored": [true]}
}
)";
  const auto m = mf::parse_manifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->schema_version, 4294967295u);
  EXPECT_EQ(m->id, " demo.hello ");  // texts are not trimmed
  EXPECT_EQ(m->renderer, "");
  EXPECT_EQ(m->renderer_actions, (std::vector<std::string>{"open", "open"}));
  EXPECT_EQ(m->permissions, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_TRUE(m->i18n.has_value());
  EXPECT_EQ(m->i18n->size(), 2u);
  EXPECT_EQ(m->i18n->at("zh-CN").name, "你好");  // the later locale wins
  EXPECT_EQ(m->contributes, Value::parse(R"({"commands":[{"id":"x"}]})"));
  ASSERT_TRUE(m->ui.has_value());
  EXPECT_EQ(m->ui->panel, "panel.html");
  EXPECT_EQ(m->ui->width, 320u);
  EXPECT_EQ(m->fs, Value::parse(R"([1,{"a":null}])"));
  EXPECT_EQ(m->enabled_by_default, false);
}

struct ReadCase {
  std::string text;
  std::string error;  // empty: must read
};

TEST(PluginManifestReader, Table) {
  const std::vector<ReadCase> cases = {
      // Null is absent for the eight nullable keys.
      {minimal(R"(,"renderer":null,"description":null,"i18n":null,"author":null,)"
               R"("contributes":null,"ui":null,"fs":null,"enabledByDefault":null)"),
       ""},
      // ... and a wrong type for the list keys and the required keys.
      {minimal(R"(,"permissions":null)"),
       "invalid type: null, expected a sequence at line 1 column 106"},
      {minimal(R"(,"rendererActions":[1])"),
       "invalid type: integer `1`, expected a string at line 1 column 108"},
      {R"({"schemaVersion":1,"id":null})",
       "invalid type: null, expected a string at line 1 column 28"},
      {minimal(R"(,"permissions":[])"), ""},
      // schemaVersion: any u32, nothing else.
      {R"({"schemaVersion":2,"id":"a","name":"b","version":"c","main":"d"})", ""},
      {R"({"schemaVersion":1.5,"id":"a","name":"b","version":"c","main":"d"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1,"id":"a","name":"b","version":"c","main":"d"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296,"id":"a","name":"b","version":"c","main":"d"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      // Required keys, the first missing one in field order; another letter case is another key.
      {R"({"schemaVersion":1,"id":"a","name":"b","version":"c"})",
       "missing field `main` at line 1 column 53"},
      {R"({"schemaVersion":1,"ID":"a","name":"b","version":"c","main":"d"})",
       "missing field `id` at line 1 column 64"},
      {R"({"id":"a","name":"b","version":"c","main":"d"})",
       "missing field `schemaVersion` at line 1 column 46"},
      // A known key twice, anywhere in the object.
      {minimal(R"(,"description":"x","name":"Hello")"),
       "duplicate field `name` at line 1 column 113"},
      // Unknown keys are skipped whatever they hold.
      {minimal(R"(,"homepage":{"a":[1,{"b":null}]},"Main":7)"), ""},
      // One JSON object and only white space after it.
      {minimal() + " \n\t\r\n", ""},
      {minimal() + " x", "trailing characters at line 1 column 90"},
      {"[]", "invalid type: sequence, expected struct PluginManifest at line 1 column 1"},
      // Nested records follow their own rules.
      {minimal(R"(,"ui":"panel.html")"),
       "invalid type: string \"panel.html\", expected struct PluginUiMeta at line 1 column 105"},
      {minimal(R"(,"i18n":{"en":"Hello"})"),
       "invalid type: string \"Hello\", expected struct PluginDisplayI18n at line 1 column 108"},
      {minimal(R"(,"enabledByDefault":"yes")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = mf::parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message;
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Acceptance of a package folder.

struct AcceptCase {
  std::string name;
  std::string manifest;  // empty: no manifest.json
  std::string error;     // empty: accepted
};

TEST(PluginManifestAcceptance, Table) {
  const std::vector<AcceptCase> cases = {
      {"minimal", minimal(), ""},
      {"no manifest", "", "PLUGIN_INVALID: manifest.json missing"},
      {"unreadable", minimal(R"(,"permissions":null)"),
       "PLUGIN_INVALID: invalid type: null, expected a sequence at line 1 column 106"},
      {"no main key", R"({"schemaVersion":1,"id":"a","name":"b","version":"c"})",
       "PLUGIN_INVALID: missing field `main` at line 1 column 53"},
      {"blank id", with_id("   "), "PLUGIN_INVALID: id/main required"},
      {"blank main", with_main("\\u3000"), "PLUGIN_INVALID: id/main required"},
      {"blank id and name", manifest_text("", "", "1", "index.js"),
       "PLUGIN_INVALID: id/main required"},
      {"blank version", manifest_text("a", "b", " ", "index.js"),
       "PLUGIN_INVALID: name/version required"},
      {"blank name", manifest_text("a", "\\t", "1", "index.js"),
       "PLUGIN_INVALID: name/version required"},
      // The registry names folders after the sanitized id: "." and ".." would be the plug-ins
      // folder itself or its parent.
      {"id .", with_id("."), "PLUGIN_INVALID: invalid plugin id"},
      {"id ..", with_id(".."), "PLUGIN_INVALID: invalid plugin id"},
      {"id .. before the name check", manifest_text("..", "", "1", "index.js"),
       "PLUGIN_INVALID: invalid plugin id"},
      {"id ...", with_id("..."), ""},
      {"id a..b", with_id("a..b"), ""},
      {"id ./", with_id("./"), ""},
      // The entry script must be inside the package and exist (a folder counts).
      {"main missing", with_main("gone.js"), "PLUGIN_LOAD_FAILED: main entry missing"},
      {"main is a folder", with_main("lib"), ""},
      {"main through a link", with_main("link.js"), ""},
      {"main dangling link", with_main("dangling.js"), "PLUGIN_LOAD_FAILED: main entry missing"},
      {"main outside", with_main("../outside.js"), "PLUGIN_INVALID: path traversal is not allowed"},
      {"main absolute", with_main("/bin/sh"), "PLUGIN_INVALID: absolute paths are not allowed"},
      // The panel is looked at only when `ui` names one.
      {"ui without panel", minimal(R"(,"ui":{"width":300})"), ""},
      {"panel present", minimal(R"(,"ui":{"panel":"ui/panel.html"})"), ""},
      {"panel missing", minimal(R"(,"ui":{"panel":"ui/gone.html"})"),
       "PLUGIN_INVALID: ui.panel missing"},
      {"panel outside", minimal(R"(,"ui":{"panel":"../outside.js"})"),
       "PLUGIN_INVALID: path traversal is not allowed"},
      // Contributions are checked before the renderer; each error is passed on unchanged.
      {"contributions", minimal(R"(,"contributes":[])"),
       "PLUGIN_INVALID: contributes must be an object"},
      {"renderer", minimal(R"(,"renderer":"r.js")"),
       "PLUGIN_INVALID: renderer modules require the renderer.extension permission"},
      {"contributions first", minimal(R"(,"renderer":"r.js","contributes":7)"),
       "PLUGIN_INVALID: contributes must be an object"},
      {"renderer passes",
       minimal(R"(,"renderer":"r.js","permissions":["renderer.extension"],"contributes":{})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_fixture::Package pkg;
    pkg.file("index.js");
    pkg.file("r.js");
    pkg.file("ui/panel.html");
    pkg.folder("lib");
    pkg.link("link.js", "index.js");
    pkg.link("dangling.js", "nowhere.js");
    test_files::write(pkg.outside() / "outside.js", "//\n");
    if (!c.manifest.empty()) pkg.manifest(c.manifest);

    const auto m = mf::accept_manifest(pkg.root());
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      EXPECT_EQ(*m, *mf::parse_manifest(c.manifest));  // returned whole
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.error);
      EXPECT_TRUE(m.error().causes.empty());
    }
  }
}

TEST(PluginManifestAcceptance, ReadFailuresNameTheFileWithTheCause) {
  {
    // A folder named manifest.json exists (step 1 passes) but cannot be read as a file.
    plugin_fixture::Package pkg;
    pkg.file("index.js");
    pkg.folder("manifest.json");
    const auto m = mf::accept_manifest(pkg.root());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "read manifest " + (pkg.root() / "manifest.json").string());
    ASSERT_EQ(m.error().causes.size(), 1u);
    EXPECT_FALSE(m.error().causes[0].empty());
  }
  {
    plugin_fixture::Package pkg;
    pkg.file("index.js");
    pkg.manifest("{\"schemaVersion\":1,\"id\":\"\xff\"}");
    const auto m = mf::accept_manifest(pkg.root());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "read manifest " + (pkg.root() / "manifest.json").string());
    EXPECT_EQ(m.error().causes, (std::vector<std::string>{"invalid UTF-8 at byte offset 25"}));
  }
}

}  // namespace
