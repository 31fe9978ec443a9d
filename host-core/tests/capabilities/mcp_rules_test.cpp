// The definition rules, checked through upsert on real folders: each refusal writes nothing,
// each acceptance writes exactly the expected file.
#include <gtest/gtest.h>

#include <functional>

#include "capabilities/mcp/rules.h"
#include "text/whitespace.h"
#include "mcp_fixture.h"

namespace mcp_test {
namespace {

using Edit = std::function<void(McpServerInput&)>;

std::string n_bytes(size_t n) { return std::string(n, 'x'); }
mcp_servers::StringMap n_entries(size_t n, const std::string& prefix) {
  mcp_servers::StringMap m;
  for (size_t i = 0; i < n; ++i) m[prefix + std::to_string(i)] = "v";
  return m;
}

class McpRules : public McpTest {};

TEST_F(McpRules, TableThroughUpsert) {
  const std::string e = "MCP_INVALID: ";
  std::string label_4096;
  for (int i = 0; i < 2048; ++i) label_4096 += "\xc3\xa9";  // é, 4096 bytes
  struct Case {
    std::string id;    // as given; the file is checked under its trimmed form
    Edit edit;         // applied to stdio(id) after the id is set
    std::string want;  // an error text, or the exact file bytes
  };
  const auto as_http = [](McpServerInput& in, std::string url) {
    in.transport = "http";
    in.command.reset();
    in.url = std::move(url);
  };
  const Case cases[] = {
      // Identifier, label, description, time limit.
      {"9lives", {}, e + "id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"},
      {n_bytes(65), {}, e + "id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"},
      {"a_b", [&](auto& in) { in.label = label_4096 + "x"; }, e + "label is too long"},
      {"desc", [](auto& in) { in.description = n_bytes(4097); }, e + "description is too long"},
      {"t0", [](auto& in) { in.timeout_seconds = std::optional<uint64_t>(0); },
       e + "timeoutSeconds must be between 1 and 600"},
      {"t601", [](auto& in) { in.timeout_seconds = std::optional<uint64_t>(601); },
       e + "timeoutSeconds must be between 1 and 600"},
      // stdio.
      {"nocmd", [](auto& in) { in.command.reset(); }, e + "a stdio server requires command"},
      {"blankcmd", [](auto& in) { in.command = " \t"; }, e + "a stdio server requires command"},
      {"up", [](auto& in) { in.command = "tools/../../bin/sh"; },
       e + "command must not contain \"..\""},
      {"longcmd", [](auto& in) { in.command = n_bytes(4097); }, e + "command is too long"},
      {"args65", [](auto& in) { in.args = std::vector<std::string>(65, "a"); },
       e + "at most 64 args"},
      {"longarg", [](auto& in) { in.args = std::vector<std::string>{"a", n_bytes(4097)}; },
       e + "args is too long"},
      {"env65", [](auto& in) { in.env = n_entries(65, "K"); }, e + "at most 64 env entries"},
      {"envdigit", [](auto& in) { in.env = mcp_servers::StringMap{{"A", n_bytes(4097)}, {"1B", ""}}; },
       e + "env key \"1B\" is not allowed"},  // names in byte order: "1B" first
      {"envdash", [](auto& in) { in.env = mcp_servers::StringMap{{"MY-VAR", "1"}}; },
       e + "env key \"MY-VAR\" is not allowed"},
      {"envempty", [](auto& in) { in.env = mcp_servers::StringMap{{"", "1"}}; },
       e + "env key \"\" is not allowed"},
      {"envlong", [](auto& in) { in.env = mcp_servers::StringMap{{"TOKEN", n_bytes(4097)}}; },
       e + "env is too long"},
      {"stdiourl", [](auto& in) { in.url = "https://x.test"; },
       e + "a stdio server must not set url or headers"},
      {"stdiohdr", [](auto& in) { in.headers = mcp_servers::StringMap{}; },
       e + "a stdio server must not set url or headers"},
      // http and the address check.
      {"nourl", [&](auto& in) { as_http(in, "   "); }, e + "an http server requires url"},
      {"longurl", [&](auto& in) { as_http(in, "https://x.test/" + n_bytes(4082)); },
       e + "url is too long"},
      {"relurl", [&](auto& in) { as_http(in, "example.test/mcp"); }, e + "url must be absolute"},
      {"portonly", [&](auto& in) { as_http(in, "http://:8080/x"); }, e + "url must include a host"},
      {"useronly", [&](auto& in) { as_http(in, "https://user:pw@/x"); },
       e + "url must include a host"},
      {"ws", [&](auto& in) { as_http(in, "ws://example.test"); }, e + "url must use http or https"},
      {"httpenv",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.env = mcp_servers::StringMap{};
       },
       e + "an http server must not set command, args or env"},
      {"httpcmd",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.command = "node";
       },
       e + "an http server must not set command, args or env"},
      {"hdr33",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.headers = n_entries(33, "H");
       },
       e + "at most 32 headers"},
      {"hdrdash",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.headers = mcp_servers::StringMap{{"-X", "1"}};
       },
       e + "header key \"-X\" is not allowed"},
      {"hdrunder",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.headers = mcp_servers::StringMap{{"X_Key", "1"}};
       },
       e + "header key \"X_Key\" is not allowed"},
      {"hdrlong",
       [&](auto& in) {
         as_http(in, "https://x.test");
         in.headers = mcp_servers::StringMap{{"X-Key", n_bytes(4097)}};
       },
       e + "headers is too long"},
      {"caps", [](auto& in) { in.transport = "HTTP"; }, e + "transport must be \"stdio\" or \"http\""},
      {"notransport", [](auto& in) { in.transport.reset(); },
       e + "transport must be \"stdio\" or \"http\""},
      // Accepted, with the exact file written.
      {"  Edge_1  ",
       [&](auto& in) {
         in.label = "  Edge one ";
         in.description = "   ";
         in.command = "  ./run.sh ";
         in.args = std::vector<std::string>{" a ", " a "};
         in.env = mcp_servers::StringMap{{"_TOKEN", "s3cret"}, {"API2", ""}};
         in.timeout_seconds = std::optional<uint64_t>(600);
       },
       "{\n  \"id\": \"Edge_1\",\n  \"label\": \"Edge one\",\n  \"description\": null,\n"
       "  \"transport\": \"stdio\",\n  \"command\": \"./run.sh\",\n  \"args\": [\n    \" a \",\n"
       "    \" a \"\n  ],\n  \"env\": {\n    \"API2\": \"\",\n    \"_TOKEN\": \"s3cret\"\n  },\n"
       "  \"url\": null,\n  \"headers\": {},\n  \"timeoutSeconds\": 600\n}"},
      {"args64", [](auto& in) { in.args = std::vector<std::string>(64, n_bytes(4096)); }, ""},
      {"t1", [](auto& in) { in.timeout_seconds = std::optional<uint64_t>(1); }, ""},
      {"wide", [&](auto& in) { in.label = label_4096; }, ""},
      {"upper",
       [&](auto& in) {
         as_http(in, "  HTTPS://Example.TEST/MCP  ");
         in.headers = mcp_servers::StringMap{{"X-Api-Key", "k"}, {"2fa", "1"}};
         in.description = " About ";
       },
       "{\n  \"id\": \"upper\",\n  \"label\": \"upper\",\n  \"description\": \"About\",\n"
       "  \"transport\": \"http\",\n  \"command\": null,\n  \"args\": [],\n  \"env\": {},\n"
       "  \"url\": \"HTTPS://Example.TEST/MCP\",\n  \"headers\": {\n    \"2fa\": \"1\",\n"
       "    \"X-Api-Key\": \"k\"\n  }\n}"},
      {"v6", [&](auto& in) { as_http(in, "http://[::1]:8080/mcp"); }, ""},
  };
  for (const auto& c : cases) {
    McpServerInput in = stdio(c.id);
    if (c.edit) c.edit(in);
    const std::string trimmed(text::trim(c.id));
    const fs::path file = global_dir() / (trimmed + ".json");
    auto r = reg_.upsert(in);
    if (c.want.starts_with("MCP_INVALID")) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message, c.want) << c.id;
      EXPECT_FALSE(fs::exists(file)) << c.id;
      continue;
    }
    ASSERT_TRUE(r) << c.id << ": " << r.error().message;
    EXPECT_EQ(r->id(), trimmed);
    EXPECT_EQ(r->file, file);
    if (!c.want.empty()) {
      EXPECT_EQ(test_files::read(file), c.want) << c.id;
    }
  }
}

}  // namespace
}  // namespace mcp_test
