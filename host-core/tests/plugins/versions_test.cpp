#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/versions.h"

namespace {

using plugins::marketplace::compare_plugin_versions;
using plugins::marketplace::ParsedPluginVersion;

const char* order_name(std::strong_ordering o) {
  if (o == std::strong_ordering::less) return "less";
  if (o == std::strong_ordering::greater) return "greater";
  return "equal";
}

TEST(PluginVersions, OrderTable) {
  struct Case {
    std::string a, b;
    std::strong_ordering want;
  };
  const auto lt = std::strong_ordering::less, eq = std::strong_ordering::equal,
             gt = std::strong_ordering::greater;
  const std::vector<Case> cases = {
      // Equal pairs.
      {"1.2", "1.2.0", eq},
      {"v1.2.3", "1.2.3", eq},
      {"1.2.3+build.7", "1.2.3+other", eq},
      {"01.2.3", "1.2.3", eq},
      {"1.0.0-", "1.0.0", eq},
      {"  1.0.0 ", "1.0.0", eq},
      {"1.0.0+x-y", "1.0.0", eq},  // the "-" after "+" is build metadata
      // Release numbers decide first; a missing number is 0.
      {"1.10.0", "1.9.9", gt},
      {"2", "1.99.99", gt},
      {"18446744073709551615", "18446744073709551614", gt},
      // Unparsable texts are below every parsable one and compare as raw bytes.
      {"1.2.3.4", "0.0.0", lt},
      {"1..2", "0", lt},
      {"V1.0.0", "0.0.1", lt},
      {"1.0.0-rc..1", "0.0.1", lt},
      {"", "0", lt},
      {"latest", "0.0.0-a", lt},
      {"18446744073709551616", "0", lt},  // u64 overflow
      {"+", "0", lt},
      {"+1.2.3", "0", lt},  // the build-metadata cut comes first: nothing is left
      {"1.a", "1.b", lt},
      {"latest", "latest", eq},
      {"abc", "ab", gt},
      {"V1", "v1x", lt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_name(compare_plugin_versions(c.a, c.b)), std::string(order_name(c.want)))
        << c.a << " vs " << c.b;
    EXPECT_EQ(order_name(compare_plugin_versions(c.b, c.a)), std::string(order_name(0 <=> c.want)))
        << c.b << " vs " << c.a;
  }
}

TEST(PluginVersions, AscendingChain) {
  const std::vector<std::string> chain = {
      "latest",        "0.9",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",
      "1.0.1",         "1.1"};
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      EXPECT_EQ(order_name(compare_plugin_versions(chain[i], chain[j])),
                std::string(order_name(i <=> j)))
          << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(PluginVersions, ParsedForm) {
  auto v = ParsedPluginVersion::parse(" v1.02.3-rc.1+meta ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->core, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_FALSE(ParsedPluginVersion::parse("1.0.0-.a"));
  EXPECT_FALSE(ParsedPluginVersion::parse("1.0.0-a."));
  EXPECT_FALSE(ParsedPluginVersion::parse("vv1"));
  EXPECT_FALSE(ParsedPluginVersion::parse("1.-1"));
}

TEST(PluginVersions, HostMinimum) {
  struct Case {
    std::optional<std::string> minimum;
    bool supported;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", true},       {"   ", true},      {"0.0.1", true},
      {" 0.0.1 ", true},    {"0.0.0", true},  {"0.0.2", false},   {"0.1", false},
      {">=0.2.0", true},    {"v0.0.1", true}, {"0.0.1-rc", true}, {"1", false},
  };
  for (const Case& c : cases) {
    plugins::model::MarketVersion version{.version = "1.0.0", .min_quor_agent = c.minimum};
    EXPECT_EQ(plugins::marketplace::host_supports_version(version), c.supported)
        << c.minimum.value_or("<absent>");
  }
}

}  // namespace
