#include "capabilities/levels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capabilities/activation.h"

namespace {

using activation::ActivationMode;
using activation::ActivationScope;
using agent_capabilities::CapabilityLevel;

TEST(CapabilityLevel, Parse) {
  EXPECT_EQ(agent_capabilities::parse_level(std::nullopt).value(), CapabilityLevel::kGlobal);
  EXPECT_EQ(agent_capabilities::parse_level("global").value(), CapabilityLevel::kGlobal);
  EXPECT_EQ(agent_capabilities::parse_level("project").value(), CapabilityLevel::kProject);
  for (std::string bad : {"Project", " project", "", "GLOBAL", "projects"}) {
    auto r = agent_capabilities::parse_level(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "CAPABILITY_INVALID: unknown level \"" + bad + "\"");
  }
}

TEST(CapabilityLevel, NormalizeProjectPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"//", "/"},
      {"C:/", "C:/"},
      {"C:\\", "C:/"},
      {"C:\\work\\repo\\", "C:/work/repo"},
      {"/a/b//", "/a/b"},
      {"  /a/b/ \t", "/a/b"},
      {"   ", ""},
      {"", ""},
      {"/A/./b/../c", "/A/./b/../c"},
      {"rel/path/", "rel/path"},
      {"\u3000/x\u00a0", "/x"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(agent_capabilities::normalize_project_path(in), want) << "[" << in << "]";
}

TEST(CapabilityLevel, SamePath) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/Work/Repo", "/work/repo", true},
      {"  /work/repo ", "/work/repo", true},
      {"\\work\\repo\\", "/work/repo", true},
      {"/work/repo///", "/work/repo", true},
      {"/ÄRGER", "/ärger", true},
      {"/a/./b", "/a/b", false},
      {"", "  ", true},
      {"/a", "/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_capabilities::same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(ActivationScope, ReadAndWrite) {
  struct Case {
    std::string text;
    std::optional<ActivationScope> want;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {R"({"mode":"global"})", ActivationScope{ActivationMode::kGlobal, {}}},
      {R"({"mode":"projects","projects":["/a","/b"]})",
       ActivationScope{ActivationMode::kProjects, {"/a", "/b"}}},
      {R"({"mode":"projects","extra":{"x":1}})", ActivationScope{ActivationMode::kProjects, {}}},
      {R"({"mode":"global","projects":["/a"]})", ActivationScope{ActivationMode::kGlobal, {"/a"}}},
      {R"({"projects":[]})", std::nullopt},
      {R"({"mode":"Global"})", std::nullopt},
      {R"({"mode":"global","projects":"/a"})", std::nullopt},
      {R"({"mode":"global","projects":["/a",1]})", std::nullopt},
      {R"({"mode":"global","mode":"global"})", std::nullopt},
      {R"("global")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = activation::read_scope_text(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
  auto missing = activation::read_scope_text(R"({"projects":[]})");
  EXPECT_EQ(missing.error().message, "missing field `mode` at line 1 column 15");

  ActivationScope s{ActivationMode::kProjects, {"/ä", "/b"}};
  EXPECT_EQ(activation::scope_to_text(s), R"({"mode":"projects","projects":["/ä","/b"]})");
  EXPECT_EQ(activation::scope_to_text(ActivationScope{}), R"({"mode":"global","projects":[]})");
  EXPECT_EQ(activation::scope_to_json(s).dump(),
            nlohmann::json::parse(R"({"mode":"projects","projects":["/ä","/b"]})").dump());
  EXPECT_EQ(activation::read_scope(activation::scope_to_json(s)).value(), s);
}

TEST(ActivationScope, Normalized) {
  ActivationScope in{ActivationMode::kProjects,
                     {"/x/", "/X", "", "  ", "C:\\repo\\", "/A/b/", "/a/B"}};
  const ActivationScope before = in;
  EXPECT_EQ(in.normalized(),
            (ActivationScope{ActivationMode::kProjects, {"/x", "C:/repo", "/A/b"}}));
  EXPECT_EQ(in, before);
  ActivationScope g{ActivationMode::kGlobal, {" /p// "}};
  EXPECT_EQ(g.normalized(), (ActivationScope{ActivationMode::kGlobal, {"/p"}}));
}

}  // namespace
