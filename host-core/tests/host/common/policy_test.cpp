#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/network_policy.h"

namespace policy_test {

namespace {

using nlohmann::json;

TEST(Policy, ApplyFromSettingsTable) {
  struct Case {
    const char* name;
    json settings;
    bool relaxed;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array(), true},
      {"no networkPolicy", json::object(), true},
      {"networkPolicy not an object", json{{"networkPolicy", "strict"}}, true},
      {"mode strict", json{{"networkPolicy", {{"mode", "strict"}}}}, false},
      {"mode relaxed wins over allow false",
       json{{"networkPolicy", {{"mode", "relaxed"}, {"allowInsecureUserEndpoints", false}}}}, true},
      {"other mode falls to allow false",
       json{{"networkPolicy", {{"mode", "bogus"}, {"allowInsecureUserEndpoints", false}}}}, false},
      {"mode not a string, allow true",
       json{{"networkPolicy", {{"mode", 1}, {"allowInsecureUserEndpoints", true}}}}, true},
      {"allow not a boolean", json{{"networkPolicy", {{"allowInsecureUserEndpoints", "no"}}}},
       true},
      {"empty policy object", json{{"networkPolicy", json::object()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the opposite value so that each case shows its own effect.
    network_policy::RELAXED.store(!c.relaxed);
    network_policy::apply_from_settings(&c.settings);
    EXPECT_EQ(network_policy::relaxed(), c.relaxed);
  }
  network_policy::RELAXED.store(false);
  network_policy::apply_from_settings(nullptr);
  EXPECT_TRUE(network_policy::relaxed());
}

}  // namespace

}  // namespace policy_test
