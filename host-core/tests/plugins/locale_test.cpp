#include "plugins/model/locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/model/catalog.h"
#include "plugins/model/summary.h"

namespace {

namespace m = plugins::model;

TEST(PluginDisplayLocale, Table) {
  struct Case {
    std::string locale;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"zh-CN", "zh-CN"},
      {"zh_CN", "zh-CN"},
      {"ZH-cn", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"zh-Hans-CN", "zh-CN"},
      {"zh_hans_sg", "zh-CN"},
      {"zh-SG", "zh-CN"},
      {"zh-sg-x", "zh-CN"},
      {"zh-cn-variant", "zh-CN"},
      {"zh", "zh-CN"},
      {"  zh \t", "zh-CN"},
      {"\u3000zh-CN\u00a0", "zh-CN"},
      {"ZH", "zh-CN"},
      {"zh-TW", "en"},
      {"zh-HK", "en"},
      {"zh-Hant", "en"},
      {"zh-Hant-TW", "en"},
      {"zh-", "en"},
      {"zhs", "en"},
      {"zh-cnx", "en"},
      {"en-US", "en"},
      {"fr", "en"},
      {"auto", "en"},
      {"", "en"},
      {"   ", "en"},
      {"en", "en"},
      {"\xff", "en"},
  };
  for (const auto& c : cases) {
    // The result is a constant, not a view into the argument: it outlives it.
    std::string_view got;
    {
      const std::string argument = c.locale;
      got = m::plugin_display_locale(argument);
    }
    EXPECT_EQ(got, c.expected) << '"' << c.locale << '"';
  }
}

m::PluginDisplayI18n texts(std::optional<std::string> name,
                           std::optional<std::string> description = std::nullopt,
                           std::optional<std::string> safety_notes = std::nullopt) {
  m::PluginDisplayI18n t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.safety_notes = std::move(safety_notes);
  return t;
}

m::PluginSummary summary_with(std::optional<m::PluginDisplayI18nMap> i18n) {
  m::PluginSummary s;
  s.id = "p";
  s.name = "Own";
  s.version = "1";
  s.source = "installed";
  s.status = "ready";
  s.description = "own description";
  s.i18n = std::move(i18n);
  return s;
}

TEST(PluginSummaryLocalized, Table) {
  using Map = m::PluginDisplayI18nMap;
  struct Case {
    std::string what;
    std::optional<Map> i18n;
    bool own_description;
    std::string locale;
    std::string name;
    std::optional<std::string> description;
  };
  const std::vector<Case> cases = {
      {"no map", std::nullopt, true, "zh-CN", "Own", "own description"},
      {"display locale first", Map{{"en", texts("E", "ED")}, {"zh-CN", texts("Z", "ZD")}}, true,
       "zh_cn", "Z", "ZD"},
      {"english locale", Map{{"en", texts("E", "ED")}, {"zh-CN", texts("Z", "ZD")}}, true, "en-US",
       "E", "ED"},
      {"blank name falls through to en", Map{{"en", texts("E")}, {"zh-CN", texts(" \t", "ZD")}},
       true, "zh-CN", "E", "ZD"},
      {"no non-blank name keeps own", Map{{"en", texts("  ")}, {"zh-CN", texts("")}}, true, "zh-CN",
       "Own", "own description"},
      {"other locale falls back to zh-CN last", Map{{"zh-CN", texts("Z", "ZD")}}, true, "fr", "Z",
       "ZD"},
      {"keys compared byte for byte", Map{{"zh-cn", texts("z", "zd")}, {"en-GB", texts("G", "GD")}},
       true, "zh-CN", "Own", "own description"},
      {"stored blanks kept", Map{{"en", texts("  Spaced ", " d ")}}, true, "en", "  Spaced ",
       " d "},
      {"name and description from different locales",
       Map{{"en", texts(std::nullopt, "ED")}, {"zh-CN", texts("Z")}}, true, "en", "Z", "ED"},
      {"description gained", Map{{"en", texts(std::nullopt, "ED")}}, false, "en", "Own", "ED"},
      {"safety notes unused", Map{{"en", texts(std::nullopt, std::nullopt, "notes")}}, false, "en",
       "Own", std::nullopt},
  };
  for (const auto& c : cases) {
    m::PluginSummary s = summary_with(c.i18n);
    if (!c.own_description) s.description.reset();
    const m::PluginSummary before = s;
    const m::PluginSummary out = s.localized(c.locale);
    EXPECT_EQ(s, before) << c.what;  // the given summary is unchanged
    EXPECT_EQ(out.name, c.name) << c.what;
    EXPECT_EQ(out.description, c.description) << c.what;
    EXPECT_EQ(out.i18n, s.i18n) << c.what;  // the map travels with the copy
    m::PluginSummary rest = out;
    rest.name = s.name;
    rest.description = s.description;
    EXPECT_EQ(rest, s) << c.what;  // nothing else changes
  }
}

TEST(PluginRecordDefaults, SettingScopeAndProvider) {
  EXPECT_EQ(m::plugin_setting_scope(), "plugin");
  EXPECT_EQ(m::default_provider_id(), "official");
  auto setting = json::read_record<m::PluginSettingDefinition>(
      std::string_view(R"({"key":"k","title":"T","type":"string"})"));
  ASSERT_TRUE(setting.has_value());
  EXPECT_EQ(setting->scope, "plugin");
  auto catalog = m::read_catalog("{}");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->provider_id, "official");
}

}  // namespace
