// MCP definition files, inputs and records: identifiers, the file's exact bytes, what the file
// and input readers take and refuse, and the reported JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/mcp/records.h"

namespace mcp_records_test {

namespace {

using namespace mcp_servers;
using nlohmann::json;

TEST(McpIds, Rule) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"Docs_server-2", true},
      {"", false},
      {std::string(65, 'x'), false},
      {"2docs", false},
      {"_docs", false},
      {"-docs", false},
      {"my docs", false},
      {"d\xc3\xa9j\xc3\xa0", false},  // déjà
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.id), c.ok) << c.id;
}

TEST(McpConfigFile, WrittenInTableOrderWithNullsAndEmptyContainers) {
  McpConfig c;
  c.id = "fs";
  c.label = "Files";
  c.transport = "stdio";
  c.command = "npx";
  EXPECT_EQ(write_config(c),
            "{\n"
            "  \"id\": \"fs\",\n"
            "  \"label\": \"Files\",\n"
            "  \"description\": null,\n"
            "  \"transport\": \"stdio\",\n"
            "  \"command\": \"npx\",\n"
            "  \"args\": [],\n"
            "  \"env\": {},\n"
            "  \"url\": null,\n"
            "  \"headers\": {}\n"
            "}");

  c.description = "R\xc3\xa9sum\xc3\xa9 \"quoted\"";
  c.args = {"-y", "server"};
  c.env = {{"Z_LAST", "1"}, {"A_FIRST", "tok"}};
  c.timeout_seconds = 30;
  EXPECT_EQ(write_config(c),
            "{\n"
            "  \"id\": \"fs\",\n"
            "  \"label\": \"Files\",\n"
            "  \"description\": \"R\xc3\xa9sum\xc3\xa9 \\\"quoted\\\"\",\n"
            "  \"transport\": \"stdio\",\n"
            "  \"command\": \"npx\",\n"
            "  \"args\": [\n"
            "    \"-y\",\n"
            "    \"server\"\n"
            "  ],\n"
            "  \"env\": {\n"
            "    \"A_FIRST\": \"tok\",\n"
            "    \"Z_LAST\": \"1\"\n"
            "  },\n"
            "  \"url\": null,\n"
            "  \"headers\": {},\n"
            "  \"timeoutSeconds\": 30\n"
            "}");
  auto back = read_config(write_config(c));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
}

TEST(McpConfigFile, Reading) {
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"id":"a","label":"A","transport":"stdio","extra":{"x":[1]}})", ""},
      {R"({"id":"a","label":"A","transport":"stdio","timeoutSeconds":0})", ""},  // no rules
      {R"({"id":"a","label":"A","transport":"ws","description":null,"url":null})", ""},
      {R"({"id":"a","label":"A","transport":"stdio","args":null})", "invalid type: null"},
      {R"({"id":"a","label":"A","transport":"stdio","env":{"K":1}})", "invalid type: integer"},
      {R"({"id":"a","label":"A","transport":"stdio","headers":null})", "invalid type: null"},
      {R"({"id":"a","label":"A"})", "missing field `transport`"},
      {R"({"id":"a","label":"A","transport":"stdio","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","label":"A","transport":"stdio","timeoutSeconds":-1})", "invalid value"},
      {R"({"id":"a","label":"A","transport":"stdio","timeoutSeconds":1.5})", "invalid type"},
      {R"({"id":"a","label":"A","transport":"stdio"} x)", "trailing characters"},
      {"{\"id\":\"a\",\"label\":\"\xff\",\"transport\":\"stdio\"}", "at line 1"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
  }
  auto r = read_config(R"({"id":"a","label":"A","transport":"ws","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->command);
  EXPECT_FALSE(r->timeout_seconds);
}

TEST(McpInput, TimeLimitHasThreeStatesAndOtherNullsAreAbsent) {
  auto missing = read_server_input(json{{"id", "a"}});
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->timeout_seconds.has_value());

  auto null = read_server_input(json{{"id", "a"}, {"timeoutSeconds", nullptr}});
  ASSERT_TRUE(null) << null.error().message;
  ASSERT_TRUE(null->timeout_seconds.has_value());
  EXPECT_FALSE(null->timeout_seconds->has_value());

  auto set = read_server_input(json{{"id", "a"}, {"timeoutSeconds", 30}});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->timeout_seconds, std::optional<std::optional<uint64_t>>(30));

  auto nulls = read_server_input(json::parse(
      R"({"id":"a","args":null,"env":null,"headers":null,"label":null,"enabled":null,"scope":null,"other":5})"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->args || nulls->env || nulls->headers || nulls->label || nulls->enabled ||
               nulls->scope);

  auto scoped = read_server_input(json::parse(R"({"id":"a","scope":{"mode":"projects"}})"));
  ASSERT_TRUE(scoped) << scoped.error().message;
  EXPECT_EQ(scoped->scope->mode, activation::ActivationMode::kProjects);
}

TEST(McpInput, Refusals) {
  const struct {
    json value;
    std::string error;
  } cases[] = {
      {json{{"label", "x"}}, "missing field `id`"},
      {json{{"id", 5}}, "invalid type"},
      {json{{"id", "a"}, {"timeoutSeconds", -3}}, "invalid value"},
      {json{{"id", "a"}, {"timeoutSeconds", "30"}}, "invalid type"},
      {json{{"id", "a"}, {"env", {{"K", 1}}}}, "invalid type"},
      {json{{"id", "a"}, {"args", {1}}}, "invalid type"},
      {json{{"id", "a"}, {"scope", {{"projects", json::array()}}}}, "missing field `mode`"},
      {json("server"), "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = read_server_input(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

TEST(McpRecord, JsonForm) {
  McpServerRecord g;
  g.config.id = "fs";
  g.config.label = "Files";
  g.config.transport = "stdio";
  g.config.command = "npx";
  g.level = "global";
  g.path = "/a/servers/fs.json";
  g.created_at = "2026-01-02T03:04:05.123+00:00";
  EXPECT_EQ(record_to_json(g).dump(),
            R"({"command":"npx","createdAt":"2026-01-02T03:04:05.123+00:00","enabled":true,)"
            R"("id":"fs","label":"Files","level":"global","path":"/a/servers/fs.json",)"
            R"("scope":{"mode":"global","projects":[]},"transport":"stdio",)"
            R"("updatedAt":"2026-01-02T03:04:05.123+00:00"})");

  McpServerRecord p = g;
  p.config.transport = "http";
  p.config.command.reset();
  p.config.url = "https://x.test";
  p.config.headers = {{"Authorization", "Bearer t"}};
  p.config.description = "D";
  p.config.timeout_seconds = 9;
  p.level = "project";
  p.project_path = "/work/p";
  p.enabled = false;
  const json j = record_to_json(p);
  EXPECT_EQ(j["projectPath"], "/work/p");
  EXPECT_EQ(j["scope"], json::parse(R"({"mode":"projects","projects":["/work/p"]})"));
  EXPECT_EQ(j["headers"], json::parse(R"({"Authorization":"Bearer t"})"));
  EXPECT_EQ(j["timeoutSeconds"], 9);
  EXPECT_EQ(j["description"], "D");
  EXPECT_EQ(j["enabled"], false);
  EXPECT_FALSE(j.contains("args") || j.contains("env") || j.contains("command"));
}

}  // namespace

}  // namespace mcp_records_test
