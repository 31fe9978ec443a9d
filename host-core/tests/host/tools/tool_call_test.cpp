#include "tools/tool_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tool_call_test {

namespace {

using nlohmann::json;
using tools::ToolError;

const std::string kBase =
    R"("sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"agent")";

TEST(ToolsExecuteParams, ReaderTexts) {
  struct Case {
    std::string params;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"("x")", "invalid type: string \"x\", expected struct ToolsExecuteParams"},
      {R"([])", "invalid type: sequence, expected struct ToolsExecuteParams"},
      {R"(null)", "invalid type: null, expected struct ToolsExecuteParams"},
      {R"({})", "missing field `sessionId`"},
      // `mode` is required although its value is not used.
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{}})", "missing field `mode`"},
      // Several keys missing: the first in the order sessionId, toolCallId, toolName, args, mode.
      {R"({"sessionId":"s","toolCallId":"c","mode":"agent"})", "missing field `toolName`"},
      {R"({"SessionId":"s","toolCallId":"c","toolName":"Read","args":1,"mode":"agent"})",
       "missing field `sessionId`"},
      // A wrong type is reported before any missing key...
      {R"({"toolName":1})", "invalid type: integer `1`, expected a string"},
      {R"({"sessionId":null})", "invalid type: null, expected a string"},
      // ...and the first wrong-typed key in ascending byte order is the one named.
      {R"({"toolName":1,"sessionId":2,"mode":3})", "invalid type: integer `3`, expected a string"},
      {R"({"turnId":true,"sessionId":[1]})", "invalid type: sequence, expected a string"},
      {R"({"timeoutMs":-1,"toolName":false})", "invalid value: integer `-1`, expected u64"},
      {"{" + kBase + R"(,"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + kBase + R"(,"timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + kBase + R"(,"timeoutMs":"5"})", "invalid type: string \"5\", expected u64"},
      {"{" + kBase + R"(,"planSafeActions":"read"})",
       "invalid type: string \"read\", expected a sequence"},
      {"{" + kBase + R"(,"planSafeActions":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"{" + kBase + R"(,"declaredRisk":{}})", "invalid type: map, expected a string"},
      {"{" + kBase + R"(,"expectedCommandShellDialect":0})",
       "invalid type: integer `0`, expected a string"},
      {"{" + kBase + "}", ""},
      {"{" + kBase + R"(,"timeoutMs":0,"extra":1,"turnId":null,"planSafeActions":null})", ""},
  };
  for (const auto& c : cases) {
    auto r = tools::read_tools_execute_params(json::parse(c.params));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.params << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.params;
      EXPECT_EQ(r.error().message, c.error) << c.params;
    }
  }
}

TEST(ToolsExecuteParams, ValuesAndAbsence) {
  auto full = tools::read_tools_execute_params(json::parse(
      R"({"sessionId":"","turnId":"t","toolCallId":" c ","toolName":"Bash","args":{"command":"ls"},)"
      R"("mode":"plan","declaredRisk":"high","permissionScope":"ask","expectedCommandShellId":"bash",)"
      R"("expectedCommandShellDialect":"posix","timeoutMs":18446744073709551615,)"
      R"("planSafeActions":["a","b"]})"));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->session_id, "");  // taken as it is: no trimming, empty accepted
  EXPECT_EQ(full->tool_call_id, " c ");
  EXPECT_EQ(full->turn_id, "t");
  EXPECT_EQ(full->args, json::parse(R"({"command":"ls"})"));
  EXPECT_EQ(full->mode, "plan");
  EXPECT_EQ(full->declared_risk, "high");
  EXPECT_EQ(full->permission_scope, "ask");
  EXPECT_EQ(full->expected_command_shell_id, "bash");
  EXPECT_EQ(full->expected_command_shell_dialect, "posix");
  EXPECT_EQ(full->timeout_ms, UINT64_MAX);
  EXPECT_EQ(full->plan_safe_actions, (std::vector<std::string>{"a", "b"}));

  // `args` given as null is present (any value is accepted); null optionals are absent.
  auto bare = tools::read_tools_execute_params(
      json::parse(R"({"sessionId":"s","toolCallId":"c","toolName":"x","args":null,"mode":"agent",)"
                  R"("turnId":null,"timeoutMs":null,"declaredRisk":null})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_TRUE(bare->args.is_null());
  EXPECT_FALSE(bare->turn_id.has_value());
  EXPECT_FALSE(bare->timeout_ms.has_value());
  EXPECT_FALSE(bare->declared_risk.has_value());
  EXPECT_FALSE(bare->plan_safe_actions.has_value());
}

TEST(ToolsExecuteResult, UnsetFieldsAreLeftOutAndKeysSorted) {
  tools::ToolsExecuteResult ok;
  ok.tool_call_id = "c1";
  ok.ok = true;
  ok.content = json{{"b", 1}, {"a", 2}};
  ok.duration_ms = 7;
  EXPECT_EQ(tools::to_json(ok).dump(),
            R"({"content":{"a":2,"b":1},"durationMs":7,"ok":true,"toolCallId":"c1"})");
  ok.command_shell_id = "bash";
  EXPECT_EQ(tools::to_json(ok).dump(),
            R"({"commandShellId":"bash","content":{"a":2,"b":1},"durationMs":7,"ok":true,)"
            R"("toolCallId":"c1"})");
}

TEST(ToolErrorResult, Conversions) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  struct Case {
    ToolError error;
    json args;
    json content;  // expected
    bool denied;
  };
  const std::vector<Case> cases = {
      {ToolError("WORKSPACE_REQUIRED", "No workspace is open"),
       json::object(),
       {{"code", "WORKSPACE_REQUIRED"}, {"error", "No workspace is open"}},
       false},
      // A directory read suggests Glob on the same path.
      {ToolError("READ_PATH_IS_DIRECTORY", "is a folder"),
       {{"path", "src"}},
       {{"code", "INVALID_ARGUMENT"},
        {"error", "is a folder"},
        {"suggestedTool", "Glob"},
        {"suggestedArgs", {{"path", "src"}, {"pattern", "**/*"}}}},
       false},
      {ToolError("READ_PATH_IS_DIRECTORY", "m"),
       {{"path", 5}},
       {{"code", "INVALID_ARGUMENT"},
        {"error", "m"},
        {"suggestedTool", "Glob"},
        {"suggestedArgs", {{"path", ""}, {"pattern", "**/*"}}}},
       false},
      {ToolError("READ_PATH_IS_DIRECTORY", "m").with_extra({{"suggestedTool", "Read"}, {"n", 1}}),
       nullptr,
       {{"code", "INVALID_ARGUMENT"},
        {"error", "m"},
        {"n", 1},
        {"suggestedTool", "Glob"},
        {"suggestedArgs", {{"path", ""}, {"pattern", "**/*"}}}},
       false},
      // Extra entries join the content, but never replace `code` and `error`.
      {ToolError("EDIT_TAG_MISMATCH", "stale")
           .with_extra({{"code", "X"}, {"error", "Y"}, {"lines", {3}}}),
       json::object(),
       {{"code", "EDIT_TAG_MISMATCH"}, {"error", "stale"}, {"lines", {3}}},
       false},
      {ToolError("E", "m").with_extra(json::array({1})),
       json::object(),
       {{"code", "E"}, {"error", "m"}},
       false},
      {ToolError("PATH_OUTSIDE_WORKSPACE", "PATH_OUTSIDE_WORKSPACE"),
       json::object(),
       {{"code", "PATH_OUTSIDE_WORKSPACE"}, {"error", "PATH_OUTSIDE_WORKSPACE"}},
       true},
      {ToolError("TOOL_DENIED", "no"),
       json::object(),
       {{"code", "TOOL_DENIED"}, {"error", "no"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code);
    auto r = tools::tool_error_result("call-1", c.error, c.args, now);
    EXPECT_EQ(r.tool_call_id, "call-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.is_error, true);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.denied, c.denied);
    EXPECT_EQ(r.error_code, c.content["code"]);
    EXPECT_FALSE(r.command_shell_id.has_value());
  }

  auto bash = tools::tool_error_result("c", ToolError("TOOL_TIMEOUT", "late"), json::object(),
                                       now - std::chrono::milliseconds(1500), "bash");
  EXPECT_GE(bash.duration_ms, 1500u);
  EXPECT_LT(bash.duration_ms, 60000u);
  json wire = tools::to_json(bash);
  wire["durationMs"] = 0;
  EXPECT_EQ(wire.dump(),
            R"({"commandShellId":"bash","content":{"code":"TOOL_TIMEOUT","error":"late"},)"
            R"("denied":false,"durationMs":0,"errorCode":"TOOL_TIMEOUT","isError":true,"ok":false,)"
            R"("toolCallId":"c"})");
}

TEST(ToolCall, DesktopDispatchedNames) {
  for (const char* name : {"plugin_x", "mcp_a", "plugin_", "mcp_"})
    EXPECT_TRUE(tools::is_desktop_dispatched(name)) << name;
  for (const char* name : {"Plugin_x", "plugin", "mcp", "pluginx", "MCP_a", "", "Bash", " mcp_a"})
    EXPECT_FALSE(tools::is_desktop_dispatched(name)) << name;
}

TEST(ToolCall, ClipChars) {
  std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto exact = tools::clip_chars(repeat(e_acute, 16384));
  EXPECT_FALSE(exact.clipped);
  EXPECT_EQ(exact.text.size(), 32768u);
  auto over = tools::clip_chars(repeat(e_acute, 16385));
  EXPECT_TRUE(over.clipped);
  EXPECT_EQ(over.text, repeat(e_acute, 16384));
  auto ascii = tools::clip_chars(std::string(20000, 'a'));
  EXPECT_TRUE(ascii.clipped);
  EXPECT_EQ(ascii.text.size(), 16384u);
  auto empty = tools::clip_chars("");
  EXPECT_FALSE(empty.clipped);
  EXPECT_EQ(empty.text, "");
}

TEST(ToolCall, RequireWorkspace) {
  auto none = tools::require_workspace(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "WORKSPACE_REQUIRED");
  EXPECT_EQ(none.error().message, "No workspace is open");
  auto r =
      tools::tool_error_result("c", none.error(), json::object(), std::chrono::steady_clock::now());
  EXPECT_EQ(r.error_code, "WORKSPACE_REQUIRED");
  EXPECT_EQ(r.denied, false);
  EXPECT_EQ(tools::require_workspace(std::filesystem::path("/w")).value(), "/w");
}

}  // namespace

}  // namespace tool_call_test
