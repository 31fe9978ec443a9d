#include "plugins/manifest/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mf = plugins::manifest;
namespace pp = plugins::permissions;
namespace m = plugins::model;
using json::Value;
using Words = std::vector<std::string>;

mf::PluginManifest with_contributes(const char* contributes) {
  return mf::PluginManifest{.contributes = Value::parse(contributes)};
}

struct CapabilityCase {
  std::string name;
  mf::PluginManifest manifest;
  Words words;
};

TEST(DeriveCapabilities, Table) {
  const std::vector<CapabilityCase> cases = {
      {"nothing", {}, {}},
      {"panel and empty renderer",
       {.renderer = "", .ui = m::PluginUiMeta{.panel = "p.html"}},
       {"panel", "rendererUi"}},
      {"ui without panel", {.renderer = "", .ui = m::PluginUiMeta{.width = 3}}, {"rendererUi"}},
      {"empty arrays add nothing",
       with_contributes(R"({"commands":[],"agentTools":[{}],"views":{},"skills":"a"})"),
       {"tools"}},
      {"every kind, in the fixed order",
       with_contributes(R"({"bus":{"publish":["t"]},"services":[1],"mcpServers":[1],
           "themes":[1],"skills":[1],"agentTools":[1],"providers":[1],"agentExtensions":[1],
           "views":[1],"commands":[1],"settings":[1],"globalShortcuts":[1]})"),
       {"commands", "views", "agentExtension", "providers", "tools", "skills", "themes", "mcp",
        "services", "bus"}},
      {"bus by subscribe",
       with_contributes(R"({"bus":{"publish":[],"subscribe":["t"]}})"),
       {"bus"}},
      {"bus publish not an array", with_contributes(R"({"bus":{"publish":"t"}})"), {}},
      {"bus as an array", with_contributes(R"({"bus":[{"publish":["t"]}]})"), {}},
      {"contributes as an array", with_contributes(R"([{"commands":[1]}])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pp::derive_capabilities(c.manifest), c.words);
  }
}

TEST(DeriveSettings, KeepsWellFormedEntriesInOrder) {
  const auto settings = pp::derive_settings(with_contributes(R"({"settings":[
      {"key":"a","title":" A ","type":"select","description":"d","default":null,"scope":"global",
       "command":"run","extra":1,
       "enum":[{"label":"one","value":1},{"value":2},{"label":3,"value":3},
               {"label":"","value":null},"x",{"label":"obj","value":{"k":[1]}},{"label":"nv"}]},
      {"key":"b","type":"string"},
      {"key":"c","title":"C","type":5},
      "not an object",
      {"key":"d","title":"D","type":"wild","description":7,"command":false,"enum":{"x":1}}
  ]})"));
  const std::vector<m::PluginSettingDefinition> expected = {
      {.key = "a",
       .title = " A ",
       .description = "d",
       .type = "select",
       .default_value = Value(nullptr),
       .options = {{.label = "one", .value = 1},
                   {.label = "", .value = nullptr},
                   {.label = "obj", .value = Value::parse(R"({"k":[1]})")}},
       .command = "run",
       .scope = "plugin"},
      {.key = "d", .title = "D", .type = "wild"},
  };
  EXPECT_EQ(settings, expected);
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_TRUE(settings[0].default_value.has_value());  // present and null
  EXPECT_FALSE(settings[1].default_value.has_value());
  EXPECT_EQ(settings[1].scope, "plugin");
}

TEST(DeriveSettings, NothingUnlessSettingsIsAnArray) {
  EXPECT_TRUE(pp::derive_settings({}).empty());
  EXPECT_TRUE(pp::derive_settings(with_contributes(R"({"settings":{"key":"a"}})")).empty());
  EXPECT_TRUE(pp::derive_settings(with_contributes(R"([{"settings":[{"key":"a","title":"A",
          "type":"string"}]}])"))
                  .empty());
}

TEST(SanitizeId, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo.hello", "demo.hello"},
      {"My Plugin/1", "My_Plugin_1"},
      {"你好", "__"},  // one '_' per character, whatever its byte length
      {"a😀b", "a_b"},
      {"A-z_0.9", "A-z_0.9"},
      {"..", ".."},  // kept here; acceptance refuses such ids
      {"a\\b:c", "a_b_c"},
      {"a\xff"
       "b",
       "a_b"},  // an ill-formed byte is one character
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pp::sanitize_id(in), out) << in;
}

TEST(PermissionDiff, Table) {
  struct Case {
    Words requested, held, missing;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "a", "c"}, {"a"}, {"b", "c"}},
      {{"a", "b", "a", "c"}, {}, {"a", "b", "a", "c"}},
      {{"b", "c", "b"}, {"a"}, {"b", "c", "b"}},
      {{"NOTIFY"}, {"notify"}, {"NOTIFY"}},
      {{"net.fetch "}, {"net.fetch"}, {"net.fetch "}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::permission_diff(c.requested, c.held), c.missing);
}

}  // namespace
