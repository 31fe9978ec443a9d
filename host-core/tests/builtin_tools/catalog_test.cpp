// The tool catalogue as the model receives it, against a fixture written from the tools' texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/catalog.h"
#include "turn/permissions.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELT_TEST_SOURCE_DIR) + "/builtin_tools/fixtures/" + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ToolCatalog, ExactJson) {
  const nlohmann::json defs = tools::builtin_tool_defs(permissions::tool_risk_word);
  EXPECT_EQ(defs.dump(-1, ' ', false), fixture("catalog.json"));
}

TEST(ToolCatalog, ShapeTheDesktopReliesOn) {
  const nlohmann::json defs = tools::builtin_tool_defs(permissions::tool_risk_word);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Glob", "Grep", "TodoWrite", "Write", "Edit",
                                             "Bash"}));
  for (const auto& d : defs) {
    // Written keys in byte order.
    EXPECT_TRUE(d.dump().starts_with("{\"description\":")) << d["name"];
    EXPECT_EQ(d["parameters"].contains("additionalProperties"), d["name"] == "TodoWrite");
    EXPECT_EQ(d["parameters"]["type"], "object");
    const std::string schema = d["parameters"].dump();
    EXPECT_EQ(schema.find("maximum"), std::string::npos);
    EXPECT_EQ(schema.find("default\":"), std::string::npos);
    EXPECT_EQ(schema.find("timeout"), std::string::npos);
  }
  // Bash: the command, and the request to leave the shell sandbox.
  EXPECT_EQ(defs[6]["parameters"]["properties"].size(), 2u);
  EXPECT_EQ(defs[6]["parameters"]["properties"]["sandbox"]["enum"], nlohmann::json::array({"none"}));
}

}  // namespace
