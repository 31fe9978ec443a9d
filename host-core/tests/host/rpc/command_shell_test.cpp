// The command shell check of a Bash call against the real catalogue (bash found on this
// machine, or named by QUOR_AGENT_BASH), with the stored settings of a real application state.
#include "app/command_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/files.h"
#include "common/method_calls.h"

namespace command_shell_test {

namespace {

using nlohmann::json;

class CommandShellCheck : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path())); }
  void TearDown() override { close(); }

  // The check's answer as {"shell": id} or the failed result's JSON.
  json check(std::optional<std::string> id, std::optional<std::string> dialect) {
    tools::ToolsExecuteParams call;
    call.session_id = "s";
    call.tool_call_id = "call-1";
    call.tool_name = "Bash";
    call.expected_command_shell_id = std::move(id);
    call.expected_command_shell_dialect = std::move(dialect);
    auto stored = state_->lock()->db.read_app_settings();
    if (!stored) return json{{"readError", stored.error().message}};
    auto r = rpc::check_command_shell(*stored, call, std::chrono::steady_clock::now());
    if (r) return json{{"shell", *r}};
    json out = tools::to_json(r.error());
    out.erase("durationMs");
    return out;
  }

  test_files::TempDir root_{"velt-shell-check"};
};

json changed(const std::string& expected, const std::optional<std::string>& expected_dialect) {
  json content = {{"error", "command shell changed: expected '" + expected +
                                "', current effective shell is 'bash'"},
                  {"code", "COMMAND_SHELL_CHANGED"},
                  {"expectedCommandShellId", expected},
                  {"commandShellId", "bash"},
                  {"commandShellDialect", "posix"}};
  if (expected_dialect) content["expectedCommandShellDialect"] = *expected_dialect;
  return json{{"toolCallId", "call-1"},
              {"ok", false},
              {"isError", true},
              {"content", content},
              {"errorCode", "COMMAND_SHELL_CHANGED"},
              {"commandShellId", "bash"}};
}

TEST_F(CommandShellCheck, ExpectedShellMustMatchIdAndDialect) {
  const json missing_id = {{"toolCallId", "call-1"},
                           {"ok", false},
                           {"isError", true},
                           {"content",
                            {{"error", "expectedCommandShellId is required for Bash execution"},
                             {"code", "COMMAND_SHELL_CHANGED"},
                             {"commandShellId", "bash"}}},
                           {"errorCode", "COMMAND_SHELL_CHANGED"},
                           {"commandShellId", "bash"}};
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> dialect;
    json want;
  } cases[] = {
      {"bash", "posix", {{"shell", "bash"}}},
      {"bash", std::nullopt, changed("bash", std::nullopt)},
      {"bash", "Posix", changed("bash", "Posix")},
      {"bash", "powershell", changed("bash", "powershell")},
      {"cmd", "cmd", changed("cmd", "cmd")},
      {"Bash", "posix", changed("Bash", "posix")},
      {"", "posix", changed("", "posix")},
      {std::nullopt, "posix", missing_id},
      {std::nullopt, std::nullopt, missing_id},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.id, c.dialect), c.want)
        << c.id.value_or("(none)") << "/" << c.dialect.value_or("(none)");
}

TEST_F(CommandShellCheck, NoUsableShellNamesTheConfiguredOne) {
  test_files::TempDir empty{"velt-no-bash"};
  test_env::EnvGuard bash("QUOR_AGENT_BASH", (empty.path() / "nothing-here").string());
  auto not_found = [](const std::string& configured) {
    const char* message =
        "No usable command shell was found. Install or enable a supported shell and try again.";
    return json{{"toolCallId", "call-1"},
                {"ok", false},
                {"isError", true},
                {"content",
                 {{"error", message}, {"code", "SHELL_NOT_FOUND"}, {"commandShellId", configured}}},
                {"errorCode", "SHELL_NOT_FOUND"},
                {"commandShellId", configured}};
  };
  // Nothing stored: the catalogue's default id.
  EXPECT_EQ(check("bash", "posix"), not_found("bash"));
  EXPECT_EQ(check(std::nullopt, std::nullopt), not_found("bash"));
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.set_setting("app", json{{"defaultCommandShell", "cmd"}}));
  }
  EXPECT_EQ(check("bash", "posix"), not_found("cmd"));
  // The catalogue is read afresh: naming bash again makes the call pass.
  test_env::EnvGuard real("QUOR_AGENT_BASH", "/bin/bash");
  EXPECT_EQ(check("bash", "posix"), json({{"shell", "bash"}}));
}

TEST_F(CommandShellCheck, ChangedResultWithoutCurrentShellSaysNone) {
  tools::ToolsExecuteParams call;
  call.tool_call_id = "t";
  auto r = rpc::shell_changed_result(call, "bash", std::nullopt, std::nullopt, std::nullopt,
                                     std::chrono::steady_clock::now());
  json got = tools::to_json(r);
  got.erase("durationMs");
  EXPECT_EQ(got, json({{"toolCallId", "t"},
                       {"ok", false},
                       {"isError", true},
                       {"content",
                        {{"error",
                          "command shell changed: expected 'bash', current effective shell is "
                          "'none'"},
                         {"code", "COMMAND_SHELL_CHANGED"},
                         {"expectedCommandShellId", "bash"},
                         {"commandShellId", "none"}}},
                       {"errorCode", "COMMAND_SHELL_CHANGED"}}));
}

TEST_F(CommandShellCheck, CommandShellsListUsesTheSameCatalogue) {
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.set_setting("app", json{{"defaultCommandShell", 42}}));
  }
  json listed = ok("commandShells.list");
  EXPECT_EQ(listed["configuredId"], "bash");
  EXPECT_EQ(listed["effective"]["id"], "bash");
  EXPECT_EQ(listed["fallback"], false);
}

}  // namespace

}  // namespace command_shell_test
